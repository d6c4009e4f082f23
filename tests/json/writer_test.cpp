#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace {

struct escape_case {
  std::string in, out;
};

TEST(JsonWriter, EscapesStrings) {
  // The explicit lengths keep a NUL in the input, and "a\xFF" "b" is split so that b is not read
  // as another hex digit.
  const escape_case cases[] = {
      {"网页朗读已关闭", "\"网页朗读已关闭\""},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x7f/", "\"\x7f/\""},
      {"\"\\", R"("\"\\")"},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE4\xB8", R"("\ufffd\ufffd")"},         // truncated sequence: one per byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"}, // encoded surrogate
      {"\xC0\x80", R"("\ufffd\ufffd")"},           // overlong
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    jsonio::append_string(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

}  // namespace
