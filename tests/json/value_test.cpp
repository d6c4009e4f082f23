// Any-kind JSON values: read from a payload, written back sorted and compact, numbers in both
// text forms.
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/stack_thread.hpp"
#include "json/number.hpp"
#include "json/writer.hpp"

namespace {

// The first value of `body` read whole and one byte at a time; nullopt when malformed (the two
// must agree).
std::optional<jsonio::value> read(std::string_view body, std::size_t limit = 1 << 20) {
  std::optional<jsonio::value> whole;
  for (std::size_t piece : {body.size() + 1, std::size_t{1}}) {
    jsonio::document_reader<jsonio::value> r(limit);
    for (std::size_t at = 0; at < body.size() && r.status() == jsonio::read_status::need_more; at += piece)
      r.feed(body.substr(at, piece));
    bool ok = r.finish() == jsonio::read_status::done;
    if (piece != 1) {
      if (ok) whole = std::move(r.value());
    } else {
      EXPECT_EQ(ok, whole.has_value()) << "byte-by-byte reading disagrees on: " << body;
    }
  }
  return whole;
}

std::string written(const jsonio::value& v) {
  std::string out;
  jsonio::append_value(out, v);
  return out;
}

struct rewrite_case {
  std::string in;
  std::optional<std::string> out;  // nullopt: the payload is malformed
};

TEST(JsonValue, ReadAndWrittenBackSortedAndCompact) {
  const rewrite_case cases[] = {
      {R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
      {"{\"z\":1,\"\xC3\xA9\":2}", "{\"z\":1,\"\xC3\xA9\":2}"},  // by bytes: z (7A) before C3
      {R"({"a":{"d":1,"c":2}})", R"({"a":{"c":2,"d":1}})"},
      {R"({"a":[],"o":{},"z":null,"t":true,"f":false})", R"({"a":[],"f":false,"o":{},"t":true,"z":null})"},
      {R"({"l":[3,{"y":1,"x":[2,1]},"s"]})", R"({"l":[3,{"x":[2,1],"y":1},"s"]})"},
      {R"({"s":"a<b>&c"})", R"({"s":"a\u003cb\u003e\u0026c"})"},
      {R"({"s":"\u003c\u00e9\u2028\u2029"})", "{\"s\":\"\\u003c\xC3\xA9\\u2028\\u2029\"}"},
      {R"({"s":"\u0001\u001f\b\f\n\r\t\/\"\\"})", R"({"s":"\u0001\u001f\b\f\n\r\t/\"\\"})"},
      {"{\"s\":\"a\xFF" "b\",\"\xFF\":1}", "{\"s\":\"a\xEF\xBF\xBD" "b\",\"\xEF\xBF\xBD\":1}"},
      {R"({"s":"\ud83d\ude00\ud83d"})", "{\"s\":\"\xF0\x9F\x98\x80\xEF\xBF\xBD\"}"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"o":{"x":1},"o":{"y":2}})", R"({"o":{"y":2}})"},  // a repeated name replaces, never merges
      {R"({"Voice":"a","voice":"b"})", R"({"Voice":"a","voice":"b"})"},
      {R"({"n":1.0,"m":1E2,"k":-0,"j":-0.0,"i":1e-400})", R"({"i":0,"j":-0,"k":-0,"m":100,"n":1})"},
      {R"({"n":9007199254740993,"m":18446744073709551615})", R"({"m":18446744073709552000,"n":9007199254740992})"},
      {R"({"voice":"a"} trailing)", R"({"voice":"a"})"},
      {R"({"n":1e400})", std::nullopt},
      {R"({"n":-1e309})", std::nullopt},
      {R"({"a":1)", std::nullopt},
      {R"({"a":01})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = read(c.in);
    ASSERT_EQ(v.has_value(), c.out.has_value()) << c.in;
    if (!v) continue;
    EXPECT_EQ(written(*v), *c.out) << c.in;
    // Written output reads back to the same value.
    auto again = read(*c.out);
    ASSERT_TRUE(again) << *c.out;
    EXPECT_EQ(written(*again), *c.out);
  }
}

TEST(JsonValue, KindsOfTheTopLevel) {
  EXPECT_TRUE(read("{}")->is_object());
  for (const char* not_object : {"[]", "null", "\"x\"", "5", "true"}) {
    auto v = read(not_object);
    ASSERT_TRUE(v) << not_object;
    EXPECT_FALSE(v->is_object()) << not_object;
  }
  EXPECT_FALSE(read(""));
  EXPECT_FALSE(read("  \n"));
  // The byte limit ends the body: a value cut off by it is malformed, one ending on it is fine.
  EXPECT_TRUE(read(R"({"a":"bc"})", 10));
  EXPECT_FALSE(read(R"({"a":"bcd"})", 10));
}

// Byte by byte too: deep documents arriving in small pieces are gathered before they are parsed.
// The reader's parser recurses once per level, so the parse runs on a stack of a stated size, as
// the service's event loop does (proxy/main.cpp), not on whatever the platform gives the test's
// main thread; writing and freeing do not recurse at all.
TEST(JsonValue, DeepNestingIsReadWrittenAndFreedWithoutRecursion) {
  constexpr std::size_t stack = 32 * 1024 * 1024;
  bool ran = threads::run_with_stack(stack, [] {
    constexpr std::size_t depth = 9'999;  // inside the payload object: 10,000 levels in all
    std::string lists = std::string(depth, '[') + std::string(depth, ']');
    std::string body = "{\"x\":" + lists + "}";
    auto v = read(body);
    ASSERT_TRUE(v);
    EXPECT_EQ(written(*v), body);
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "1" + std::string(depth, '}');
    auto o = read("{\"x\":" + objects + "}");
    ASSERT_TRUE(o);
    EXPECT_EQ(written(*o), "{\"x\":" + objects + "}");
  });
  EXPECT_TRUE(ran);
}

struct number_case {
  std::string in;
  std::string json, text;
};

TEST(JsonNumber, ShortestFormsForJsonAndForText) {
  const number_case cases[] = {
      {"1.0", "1", "1"},
      {"1E2", "100", "100"},
      {"0", "0", "0"},
      {"-0", "-0", "-0"},
      {"0.1", "0.1", "0.1"},
      {"2.5", "2.5", "2.5"},
      {"0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {"123456", "123456", "123456"},
      {"999999", "999999", "999999"},
      {"1000000", "1000000", "1e+06"},
      {"1234567", "1234567", "1.234567e+06"},
      {"1000000.5", "1000000.5", "1.0000005e+06"},
      {"123456.7", "123456.7", "123456.7"},
      {"12345678.9", "12345678.9", "1.23456789e+07"},
      {"1e15", "1000000000000000", "1e+15"},
      {"1e20", "100000000000000000000", "1e+20"},
      {"999999999999999999999", "1e+21", "1e+21"},
      {"1e21", "1e+21", "1e+21"},
      {"-1.5e21", "-1.5e+21", "-1.5e+21"},
      {"1e100", "1e+100", "1e+100"},
      {"0.0001", "0.0001", "0.0001"},
      {"0.000123", "0.000123", "0.000123"},
      {"0.00001", "0.00001", "1e-05"},
      {"0.00001234", "0.00001234", "1.234e-05"},
      {"0.000001", "0.000001", "1e-06"},
      {"1.2e-6", "0.0000012", "1.2e-06"},
      {"9.99e-7", "9.99e-7", "9.99e-07"},
      {"1e-7", "1e-7", "1e-07"},
      {"-1.5e-7", "-1.5e-7", "-1.5e-07"},
      {"1e-10", "1e-10", "1e-10"},
      {"1e-300", "1e-300", "1e-300"},
      {"5e-324", "5e-324", "5e-324"},
      {"9007199254740993", "9007199254740992", "9.007199254740992e+15"},
      {"1.7976931348623157e308", "1.7976931348623157e+308", "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    auto v = read("{\"n\":" + c.in + "}");
    ASSERT_TRUE(v) << c.in;
    double d = v->members.at("n").number;
    EXPECT_EQ(jsonio::json_number(d), c.json) << c.in;
    EXPECT_EQ(jsonio::text_number(d), c.text) << c.in;
  }
}

}  // namespace
