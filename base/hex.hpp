// Hex digits, as URLs, chunk sizes and percent-encoding write them.
#pragma once

namespace text {

// 0-15 for a hex digit of either case, -1 for any other byte.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace text
