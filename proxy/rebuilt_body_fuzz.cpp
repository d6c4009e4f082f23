// Fuzz target for the rebuilt bodies a voice-listing model gets: the payload written back as
// sorted compact JSON, and the clone form.
//
// The input is read as the browser's payload. Written as JSON, it must be strict JSON (checked
// by an independent parser) with the members of every object in byte order of their names, free
// of the characters that could end an HTML script, and a fixpoint: read back and written again it
// gives the same bytes. Written as the clone form, it must split back on its delimiter into one
// text part per member in name order, then the speaker file part, then the closing delimiter.
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "http/multipart.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "proxy/rebuilt_body.hpp"

namespace {

// The service reads at most this much of a payload.
constexpr std::size_t payload_limit = 64 * 1024;

// Shaped like the service's random boundaries; never in the dictionary, so a payload holding it
// is as unlikely as it is in service.
constexpr std::string_view boundary = "3f9c2a7be41d05c8e6b7a2910fd4c3e8b5a6172d9e0c4f3b8a1d6e2c7b5f";

// Binary, with line ends and a dash run, as the real speaker file may hold.
constexpr std::string_view speaker{"\x80PK\x03\x04\r\n\r\n--\0\xff\r\n", 15};

bool read_value(std::string_view text, jsonio::value& out) {
  jsonio::document_reader<jsonio::value> reader(payload_limit);
  reader.feed(text);
  if (reader.finish() != jsonio::read_status::done) return false;
  out = std::move(reader.value());
  return true;
}

namespace json = boost::json;

// Strict JSON (one value, nothing after it, valid UTF-8), every object's names in strictly
// increasing byte order.
void check_strict_sorted(std::string_view text) {
  // A monotonic resource frees the whole document at once, without walking it recursively.
  json::monotonic_resource memory;
  json::parse_options options;
  options.max_depth = 20'000;
  json::error_code ec;
  json::value doc = json::parse(json::string_view(text.data(), text.size()), ec, &memory, options);
  FUZZ_CHECK(!ec);
  std::vector<const json::value*> work{&doc};
  while (!work.empty()) {
    const json::value* v = work.back();
    work.pop_back();
    if (const json::array* a = v->if_array()) {
      for (const auto& item : *a) work.push_back(&item);
    } else if (const json::object* o = v->if_object()) {
      const json::key_value_pair* previous = nullptr;
      for (const auto& member : *o) {
        if (previous) FUZZ_CHECK(std::string_view(previous->key()) < std::string_view(member.key()));
        previous = &member;
        work.push_back(&member.value());
      }
    }
  }
}

void check_json(const jsonio::value& payload) {
  std::string written;
  jsonio::append_value(written, payload);
  check_strict_sorted(written);
  for (char c : written) FUZZ_CHECK(c != '<' && c != '>' && c != '&');
  FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA9") == std::string::npos);

  jsonio::value again;
  FUZZ_CHECK(read_value(written, again));
  std::string rewritten;
  jsonio::append_value(rewritten, again);
  FUZZ_CHECK(rewritten == written);
}

// Splits a form body on "\r\n--boundary": the body's first delimiter has no line end before it.
std::vector<std::string_view> split_form(const std::string& body_with_crlf) {
  const std::string delimiter = "\r\n--" + std::string(boundary);
  std::vector<std::string_view> pieces;
  std::string_view rest = body_with_crlf;
  for (;;) {
    auto at = rest.find(delimiter);
    pieces.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + delimiter.size());
  }
  return pieces;
}

struct form_part {
  std::string_view headers;
  std::string_view content;
};

form_part split_part(std::string_view piece) {
  FUZZ_CHECK(piece.starts_with("\r\n"));
  piece.remove_prefix(2);
  auto end = piece.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string_view::npos);
  return {piece.substr(0, end), piece.substr(end + 4)};
}

void check_clone_form(const jsonio::value& payload) {
  std::vector<std::string> texts;
  for (const auto& [name, member] : payload.members) {
    texts.push_back(relay::textForm(member));
    // A text holding the delimiter would split a part; the service's boundary is random.
    if (name.find(boundary) != std::string::npos || texts.back().find(boundary) != std::string::npos) return;
  }
  relay::rebuiltBody form = relay::cloneForm(payload, std::string(boundary), speaker);
  FUZZ_CHECK(form.contentType == "multipart/form-data; boundary=" + std::string(boundary));

  const std::string body = "\r\n" + form.bytes;
  std::vector<std::string_view> pieces = split_form(body);
  FUZZ_CHECK(pieces.size() == payload.members.size() + 3);
  FUZZ_CHECK(pieces.front().empty());
  FUZZ_CHECK(pieces.back() == "--\r\n");

  std::size_t i = 1;
  auto text = texts.begin();
  for (const auto& [name, member] : payload.members) {
    form_part part = split_part(pieces[i++]);
    FUZZ_CHECK(part.headers == "Content-Disposition: form-data; name=\"" + http1::quote_form_name(name) + "\"");
    FUZZ_CHECK(part.content == *text++);
  }
  form_part file = split_part(pieces[i]);
  FUZZ_CHECK(file.headers ==
             "Content-Disposition: form-data; name=\"voice_clone_pt\"; filename=\"speaker.pt\"\r\n"
             "Content-Type: application/octet-stream");
  FUZZ_CHECK(file.content == speaker);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  jsonio::value payload;
  if (!read_value(fuzzing::as_text(data, size), payload)) return 0;
  check_json(payload);
  check_clone_form(payload);
  return 0;
}
