// ASCII text helpers for protocol text: header names, token lists, host names. Locale-free on
// purpose, so that a byte above 0x7F never compares equal to a letter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/hex.hpp"

namespace http1 {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal ignoring ASCII letter case.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Without the spaces and tabs at either end.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 0-15 for a hex digit of either case, -1 for any other byte.
using text::hex_digit;

// Calls `fn` with each element of the comma-separated list, trimmed, empty ones included, until
// it returns true; returns whether it did. An empty list has no elements.
template <class Fn>
bool for_each_token(std::string_view list, Fn&& fn) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (fn(trim(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace http1
