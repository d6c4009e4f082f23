// Fuzz target for the JSON reader with the bindings the relay reads through: the settings reply,
// the deployment list, a model's voice catalogue, and any-kind values (the browser's payload).
//
// Every document is read whole and in pieces (one byte at a time, short pieces or a few long ones,
// as the input's hash picks) under a byte limit; the outcome and the value read must not depend on the split. Reading under
// a limit must be the same as reading the body cut at the limit, and a reader that has stopped
// must stay stopped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "proxy/lookup_records.hpp"

namespace {

using jsonio::read_status;

template <class T>
struct outcome {
  read_status status;
  T value;
};

// Feeds `body` in the pieces `style` picks, stopping as the service does once the reader stops
// asking, then ends the body.
template <class T>
outcome<T> read(std::string_view body, std::size_t limit, int style, fuzzing::split_source& rng) {
  jsonio::document_reader<T> reader(limit);
  bool stopped = false;
  auto feed = [&](std::string_view piece) {
    if (stopped) return;
    read_status s = reader.feed(piece);
    FUZZ_CHECK(s == reader.status());
    stopped = s != read_status::need_more;
  };
  if (style < 0) {
    feed(body);
  } else {
    fuzzing::for_each_piece(body.size(), style, rng, [&](std::size_t at, std::size_t n) { feed(body.substr(at, n)); });
  }
  read_status s = reader.finish();
  FUZZ_CHECK(s == read_status::done || s == read_status::malformed);
  // A stopped reader looks at nothing more.
  FUZZ_CHECK(reader.feed("[") == s && reader.finish() == s);
  return {s, std::move(reader.value())};
}

// Values have no comparison of their own: compare them as written.
std::string comparable(const jsonio::value& v) {
  std::string out;
  jsonio::append_value(out, v);
  return out;
}
template <class T>
const T& comparable(const T& v) {
  return v;
}

template <class T>
void check_reads(std::string_view body, std::size_t limit, fuzzing::split_source& rng) {
  auto whole = read<T>(body, limit, -1, rng);
  // Deep nesting costs the parser time for every piece, so long inputs go in long pieces only.
  int style = body.size() > 2048 ? 2 : static_cast<int>(rng.between(0, 2));
  auto pieces = read<T>(body, limit, style, rng);
  FUZZ_CHECK(pieces.status == whole.status);
  if (whole.status == read_status::done) FUZZ_CHECK(comparable(pieces.value) == comparable(whole.value));
  // Reaching the limit counts as the end of the body.
  if (limit < body.size()) {
    auto cut = read<T>(body.substr(0, limit), body.size() + 1, -1, rng);
    FUZZ_CHECK(cut.status == whole.status);
    if (whole.status == read_status::done) FUZZ_CHECK(comparable(cut.value) == comparable(whole.value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzzing::as_text(data, size);
  fuzzing::split_source rng(body);
  // Mostly a limit the body fits in, sometimes one that cuts it.
  std::size_t limit = rng.between(0, 3) == 0 ? rng.between(0, size) : size + rng.between(0, 16);

  check_reads<std::vector<relay::settingsRecord>>(body, limit, rng);
  check_reads<std::vector<relay::deployment>>(body, limit, rng);
  check_reads<relay::voiceCatalog>(body, limit, rng);
  check_reads<jsonio::value>(body, limit, rng);
  return 0;
}
