/*
 * Drives the streaming JSON reader with short bodies and checks its status and what it delivered.
 * Bodies go through `feed_all`, which feeds pieces and then calls `finish`. On top of it,
 * `first_value` records the outermost value through a `probe` writing into a string, and `read_as`
 * fills a typed value through a `document_reader`; both turn a final status other than done into
 * nullopt. Tests that care about the status after a particular piece call `feed` directly instead.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using jsonio::read_status;

// Far above the longest body used with it (20,006 bytes in the nesting test), so the byte limit
// plays no part in tests that are not about it.
constexpr std::size_t generous_limit = 1 << 20;

// Records the kind and text of the first value; the contents of its containers are skipped.
class probe final : public jsonio::binding {
 public:
  // The prefix keeps the string "null" ("text null") apart from the literal null ("null").
  bool text(void* seen, std::string&& value) const override { return note(seen, "text " + value); }
  bool boolean(void* seen, bool value) const override {
    return note(seen, value ? "true" : "false");
  }
  bool number(void* seen, std::string_view text) const override {
    return note(seen, "number " + std::string(text));
  }
  void null(void* seen) const override { note(seen, "null"); }
  bool begin_object(void* seen) const override { return note(seen, "object"); }
  bool begin_array(void* seen) const override { return note(seen, "array"); }

 private:
  // `seen` must point to a std::string, as the cast is unchecked. Each call overwrites the last,
  // so a reader that also reported nested values would leave "number 2" for `[1,2]xyz` and fail
  // the expected "array".
  static bool note(void* seen, std::string what) {
    *static_cast<std::string*>(seen) = std::move(what);
    return true;
  }
};

// Feeds `body` in pieces of `piece` bytes (0: whole) until the reader stops asking, then ends it.
template <class Reader>
read_status feed_all(Reader& reader, std::string_view body, std::size_t piece) {
  // A step of 0 would never advance the loop. An empty body skips the loop altogether, leaving the
  // verdict to `finish`.
  if (piece == 0) piece = body.size() + 1;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // Both done and malformed stop the feeding, yet `finish` is still called. That works because
    // it keeps a status already settled, which StopsAtTheEndOfTheFirstValue and MalformedIsFinal
    // check.
    if (reader.feed(body.substr(at, piece)) != read_status::need_more) break;
  }
  return reader.finish();
}

// What the probe noted before a failure is dropped: `[1,2` gives nullopt, not "array".
std::optional<std::string> first_value(std::string_view body, std::size_t piece,
                                       std::size_t limit = generous_limit) {
  // One probe can serve all calls because it has no state of its own; results go to `seen`, which
  // is declared before the reader and so outlives it.
  static const probe binding;
  std::string seen;
  jsonio::reader reader(binding, &seen, limit);
  if (feed_all(reader, body, piece) != read_status::done) return std::nullopt;
  return seen;
}

template <class T>
std::optional<T> read_as(std::string_view body, std::size_t piece) {
  jsonio::document_reader<T> reader(generous_limit);
  if (feed_all(reader, body, piece) != read_status::done) return std::nullopt;
  // The value is taken only after done, and moved because the reader holding it is about to be
  // destroyed.
  return std::move(reader.value());
}

struct value_case {
  std::string body;
  std::optional<std::string> first;  // nullopt: malformed
};

// Every case is read whole and one byte at a time: the pieces must not change the outcome.
TEST(JsonReader, ReadsOnlyTheFirstValue) {
  // A leading zero is already a complete number, so `01` reads as 0 with a stray 1 behind it. `1.`
  // and `-` have started a number that the end of the body leaves incomplete.
  const value_case cases[] = {
      {"[] garbage", "array"},
      {"[]]", "array"},
      {"[1,2]xyz", "array"},
      {"nullx", "null"},
      {"null,", "null"},
      {"01", "number 0"},
      {"1 2", "number 1"},
      {"\"a\"b", "text a"},
      {" \r\n\t{\"a\":[1,{}]} {", "object"},
      {"-12.5e+3", "number -12.5e+3"},
      {"1E2", "number 1E2"},
      {"true", "true"},
      {"false]", "false"},
      {"tru", std::nullopt},
      {"[1,2", std::nullopt},
      {"{\"a\":", std::nullopt},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"\xEF\xBB\xBF[]", std::nullopt},
      {"1.", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(first_value(c.body, 0), c.first);
    EXPECT_EQ(first_value(c.body, 1), c.first);
  }
}

TEST(JsonReader, RejectsWhatStrictJsonRejects) {
  // The probe skips array contents, so the bracketed cases show that skipped values are still
  // checked. The brackets matter for `[01]`: bare `01` would succeed as 0. Form feed, vertical tab
  // and the no-break space (C2 A0) are not JSON whitespace.
  const std::string bad[] = {
      "[01]",  "[1.]",    "[-]",        "[+1]",         "[.5]",      "[NaN]",   "[Infinity]",
      "[0x1]", "[TRUE]",  "[Null]",     "[1,]",         "{\"a\":1,}", "{a:1}",  "{\"a\" 1}",
      "[\"\\x\"]", "[\"a\tb\"]", "[\"\\u12g4\"]", "\f[]", "\v[]",  "\xC2\xA0[]", "['a']",
      "[1 2]", "{\"a\":1 \"b\":2}", "[/* c */]",
  };
  for (const auto& body : bad) {
    SCOPED_TRACE(body);
    EXPECT_EQ(first_value(body, 0), std::nullopt);
    EXPECT_EQ(first_value(body, 1), std::nullopt);
  }
}

TEST(JsonReader, NestingLimit) {
  // `nested(2)` gives `[[]]`. The deepest accepted body has 10,000 levels.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(first_value(nested(10'000), 0), "array");
  EXPECT_EQ(first_value(nested(10'001), 0), std::nullopt);
  // Depth counts objects too, and skipped members are no exception.
  std::string deep_member = "{\"x\":" + nested(9'999) + "}";
  // One object around 9,999 arrays makes exactly 10,000 levels; the next check adds one more and
  // must fail.
  EXPECT_EQ(first_value(deep_member, 0), "object");
  EXPECT_EQ(first_value("{\"x\":" + nested(10'000) + "}", 0), std::nullopt);
}

TEST(JsonReader, StopsAtTheEndOfTheFirstValue) {
  static const probe binding;
  std::string seen;
  jsonio::reader reader(binding, &seen, generous_limit);
  EXPECT_EQ(reader.feed("[1,"), read_status::need_more);
  EXPECT_EQ(reader.feed("2]"), read_status::done);  // no end of body needed
  // Once done, further bytes are not examined: neither the invalid byte FF nor the unclosed
  // brackets change the status.
  EXPECT_EQ(reader.feed("\xFF{[\""), read_status::done);
  EXPECT_EQ(reader.finish(), read_status::done);
  EXPECT_EQ(seen, "array");
}

TEST(JsonReader, MalformedIsFinal) {
  static const probe binding;
  std::string seen;
  jsonio::reader reader(binding, &seen, generous_limit);
  EXPECT_EQ(reader.feed("[1,,"), read_status::malformed);
  // These bytes would have completed `[1,2]` had the second comma not come first, so a reader that
  // resumed after an error would be caught here.
  EXPECT_EQ(reader.feed("2]"), read_status::malformed);
  EXPECT_EQ(reader.finish(), read_status::malformed);
}

// The reader must not wait for bytes it would never read.
TEST(JsonReader, ReachingTheLimitEndsTheBody) {
  static const probe binding;
  std::string seen;
  jsonio::reader cut(binding, &seen, 3);
  EXPECT_EQ(cut.feed("[1"), read_status::need_more);
  // The third byte uses up the limit with the array still open, so `feed` itself reports malformed
  // without waiting for `finish`.
  EXPECT_EQ(cut.feed(","), read_status::malformed);

  // A bare number has no closing character, so after `12` another digit could follow. The limit
  // rules that out at the third byte, and `feed` returns done.
  jsonio::reader number(binding, &seen, 3);
  EXPECT_EQ(number.feed("12"), read_status::need_more);
  EXPECT_EQ(number.feed("3"), read_status::done);
  EXPECT_EQ(seen, "number 123");
}

struct limit_case {
  std::string body;
  std::size_t limit;
  std::optional<std::string> first;
};

TEST(JsonReader, ByteLimitActsAsTheEndOfTheBody) {
  // A limit of 4 leaves `"abc` without its closing quote, and a limit of 0 behaves like an empty
  // body.
  const limit_case cases[] = {
      {"[\"ab\"]", 6, "array"},             // ends exactly at the limit
      {"[\"ab\"]", 5, std::nullopt},        // not complete within it
      {"[] and much more", 2, "array"},     // what follows is never read
      {"12345", 3, "number 123"},           // the limit ends a bare number
      {"\"abc\"", 4, std::nullopt},
      {"[]", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The limit is part of the trace because the same body appears with two different limits.
    SCOPED_TRACE(c.body + " / " + std::to_string(c.limit));
    EXPECT_EQ(first_value(c.body, 0, c.limit), c.first);
    EXPECT_EQ(first_value(c.body, 1, c.limit), c.first);
  }
}

struct text_case {
  std::string body;
  std::string text;
};

TEST(JsonReader, TextsAreUnescapedAndRepaired) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
  const text_case cases[] = {
      {R"("a\u00e9")", "a\xC3\xA9"},
      {R"("\ud83d\ude00")", grin},
      {R"("\uD83D\uDE00")", grin},
      {R"("\ud83d")", fffd},
      {R"("\ude00")", fffd},
      {R"("\ud83dx")", fffd + "x"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83d\ud83d\ude00")", fffd + grin},
      {R"("\ud83d\\")", fffd + "\\"},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, not an escape
      {"\"a\xFF" "b\"", "a" + fffd + "b"},
      {"\"\xE4\xB8\"", fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"\"\xC0\x80\"", fffd + fffd},
      {"\"\xF5\x80\"", fffd + fffd},
      {"\"\xE4\xB8\xAD\"", "\xE4\xB8\xAD"},
      {R"("\/")", "/"},
      {R"("\"\\\b\f\n\r\t")", "\"\\\b\f\n\r\t"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_as<std::string>(c.body, 0), c.text);
    EXPECT_EQ(read_as<std::string>(c.body, 1), c.text);
  }
}

TEST(JsonReader, LoneSurrogateInSkippedPlacesIsNoError) {
  // Here the surrogates sit in a member name and in values the probe never receives, so skipping
  // must tolerate what reading would repair.
  EXPECT_EQ(first_value(R"({"\ud800":"\udc00x"})", 1), "object");
  EXPECT_EQ(first_value(R"(["\ud800"])", 1), "array");
}

// A record of every field kind, to check the binder apart from any real reply.
struct item {
  std::string Value{};
  // `sample` needs this for its own defaulted comparison, which compares `Inner` and `Items`
  // element by element.
  bool operator==(const item&) const = default;
};

// The cases initialise this by position, so reordering the fields would change what they expect.
struct sample {
  std::string Lower{};
  std::string Upper{};
  std::optional<bool> Flag{};
  std::vector<std::string> Tags{};
  item Inner{};
  std::vector<item> Items{};
  bool operator==(const sample&) const = default;
};

// The pointer only selects the overload by its type and is never read. The static local is built
// on the first call and keeps the returned reference valid.
const jsonio::record_schema& json_schema(const item*) {
  static const jsonio::record_schema schema{jsonio::make_field<&item::Value>("value")};
  return schema;
}

const jsonio::record_schema& json_schema(const sample*) {
  // "ab" must stay ahead of "AB": the key `Ab` matches neither exactly and goes to the first field
  // that matches when case is ignored, which is `Lower`.
  static const jsonio::record_schema schema{
      jsonio::make_field<&sample::Lower>("ab"),    jsonio::make_field<&sample::Upper>("AB"),
      jsonio::make_field<&sample::Flag>("flag"),   jsonio::make_field<&sample::Tags>("tags"),
      jsonio::make_field<&sample::Inner>("inner"), jsonio::make_field<&sample::Items>("items"),
  };
  return schema;
}

struct sample_case {
  std::string body;
  std::optional<sample> read;
};

TEST(JsonReader, BindsEveryFieldKind) {
  // Null depends on the field: it leaves `Inner` as it was, empties `Items`, and as a list element
  // adds a default `item`. A repeated `inner` object keeps members it does not mention, so `{}`
  // does not erase "v". A value of the wrong kind fails the whole read, even after good elements.
  // In the last case the `ab` inside the unknown member `other` must not reach `Lower`, where the
  // number 1 would be an error.
  const sample_case cases[] = {
      {R"({"ab":"x","AB":"y","flag":true,"tags":["t"],"inner":{"value":"v"},"items":[{"value":"i"}]})",
       sample{"x", "y", true, {"t"}, {"v"}, {{"i"}}}},
      // An exact name wins over a folded one; otherwise the first folded field takes it.
      {R"({"AB":"y","Ab":"x"})", sample{"x", "y", {}, {}, {}, {}}},
      {R"({"inner":{"value":"v"},"inner":null,"inner":{}})", sample{.Inner = {"v"}}},
      {R"({"items":[null,{"value":"b"}]})", sample{.Items = {{}, {"b"}}}},
      {R"({"items":[{"value":"a"}],"items":null})", sample{}},
      {R"({"items":[{"value":"a"},{"value":1}]})", std::nullopt},
      {R"({"items":[{"value":"a"},[]]})", std::nullopt},
      {R"({"inner":"v"})", std::nullopt},
      {R"({"flag":{}})", std::nullopt},
      {R"({"tags":[["t"]]})", std::nullopt},
      {"null", sample{}},
      {R"({"other":{"ab":1},"ab":"x"})", sample{.Lower = "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_as<sample>(c.body, 0), c.read);
    EXPECT_EQ(read_as<sample>(c.body, 1), c.read);
  }
}

}  // namespace
