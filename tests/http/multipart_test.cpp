/*
 * Checks the writing of multipart/form-data bodies: how names are quoted, the exact bytes of a
 * finished form, and the random boundaries that separate its parts.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

// Quotes and backslashes gain a backslash and line ends become percent codes, but a percent sign
// stays as it is.
TEST(Multipart, QuotedNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"voice", "voice"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\r\nb", "a%0D%0Ab"},
      {"语音", "语音"},
      {"a;b=c", "a;b=c"},
      {"%0A", "%0A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http1::quote_form_name(in), out) << in;
}

TEST(Multipart, LayoutByteForByte) {
  using namespace std::string_literals;
  http1::form_writer w("b0");
  w.text_part("a\"b", "x\r\ny");
  w.text_part("", "");
  w.file_part("f", "s.pt", "application/octet-stream", "\0\1"s);
  EXPECT_EQ(w.content_type(), "multipart/form-data; boundary=b0");
  // The s suffix keeps the whole literal: built from a plain char pointer, the string would end at
  // the zero byte in the file's data.
  EXPECT_EQ(w.finish(), "--b0\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\nx\r\ny"
                        "\r\n--b0\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n"
                        "\r\n--b0\r\nContent-Disposition: form-data; name=\"f\"; filename=\"s.pt\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n\0\1"
                        "\r\n--b0--\r\n"s);
}

TEST(Multipart, BoundariesAreFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto b = http1::random_boundary();
    // Must stop here on failure, since the lines below dereference the result.
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), 60u);
    EXPECT_EQ(b->find_first_not_of("0123456789abcdef"), std::string::npos) << *b;
    seen.insert(*b);
  }
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
