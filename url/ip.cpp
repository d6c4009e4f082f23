/*
 * Reads IP literals and CIDR prefixes into bytes and compares them. parse_ip sends the text to the
 * IPv4 or the IPv6 parser, and both fill the same 16-byte layout, so equality and prefix matching
 * need no case for the address family. parse_cidr builds on parse_ip and converts an IPv4 length
 * to the 128-bit count that contains expects. Refused text reaches the caller as nullopt, not as a
 * partial address.
 */
#include "url/ip.hpp"

#include <algorithm>

#include "base/hex.hpp"

namespace weburl {

namespace {

bool parse_v4(std::string_view s, std::uint8_t* out) {
  int field = 0, digits = 0, value = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return false;  // leading zero
      value = value * 10 + (c - '0');
      if (value > 255) return false;
      ++digits;
    } else if (c == '.') {
      // A dot needs digits before it, and one met in the fourth field is refused, which also keeps
      // field from passing index 3.
      if (digits == 0 || field == 3) return false;
      out[field++] = static_cast<std::uint8_t>(value);
      digits = value = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || field != 3) return false;
  out[3] = static_cast<std::uint8_t>(value);
  return true;
}

// Moves the groups written after "::" to the end and zero-fills the gap it stands for.
void expand_ellipsis(std::array<std::uint8_t, 16>& b, std::size_t at, std::size_t filled) {
  // For "1::2", at is 2 and filled is 4: bytes 2-3 move to 14-15, then the 12 bytes from index 2
  // are cleared. The ranges can overlap, hence the backward copy, and the fill must come second or
  // it could wipe groups not yet moved.
  std::size_t n = 16 - filled;
  std::copy_backward(b.begin() + at, b.begin() + filled, b.end());
  std::fill_n(b.begin() + at, n, 0);
}

// Reads one group of 1-4 hex digits; returns the number of digits, or 0 when there is no valid group.
std::size_t read_group(std::string_view s, unsigned& value) {
  std::size_t n = 0;
  value = 0;
  for (; n < s.size() && text::hex_digit(s[n]) >= 0; ++n) {
    if (n == 4) return 0;
    value = value * 16 + static_cast<unsigned>(text::hex_digit(s[n]));
  }
  return n;
}

std::optional<ip_address> parse_v6(std::string_view s) {
  ip_address ip;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    ip.zone = std::string(s.substr(pct + 1));
    if (ip.zone.empty()) return std::nullopt;
    s = s.substr(0, pct);
  }
  auto& b = ip.bytes;
  std::ptrdiff_t ellipsis = -1;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (i < 16) {
    unsigned group;
    std::size_t n = read_group(s, group);
    if (n == 0) return std::nullopt;
    if (n < s.size() && s[n] == '.') {
      if ((ellipsis < 0 && i != 12) || i + 4 > 16 || !parse_v4(s, &b[i])) return std::nullopt;
      s = {};
      i += 4;
      break;
    }
    b[i] = static_cast<std::uint8_t>(group >> 8);
    b[i + 1] = static_cast<std::uint8_t>(group & 0xFF);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<std::ptrdiff_t>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    expand_ellipsis(b, static_cast<std::size_t>(ellipsis), i);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

}  // namespace

std::optional<ip_address> parse_ip(std::string_view text) {
  auto first = text.find_first_of(".:%");
  if (first == std::string_view::npos || text[first] == '%') return std::nullopt;
  if (text[first] == ':') return parse_v6(text);
  ip_address ip;
  ip.v4 = true;
  ip.bytes[10] = ip.bytes[11] = 0xFF;
  if (!parse_v4(text, &ip.bytes[12])) return std::nullopt;
  return ip;
}

bool is_ipv4_like(const ip_address& ip) {
  const auto& b = ip.bytes;
  return ip.v4 || (std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                   b[10] == 0xFF && b[11] == 0xFF);
}

bool is_private(const ip_address& ip) {
  const auto& b = ip.bytes;
  if (is_ipv4_like(ip)) {
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xF0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  return (b[0] & 0xFE) == 0xFC;
}

bool is_loopback(const ip_address& ip) {
  if (is_ipv4_like(ip)) return ip.bytes[12] == 127;
  static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == one;
}

bool same_address(const ip_address& a, const ip_address& b) { return a.bytes == b.bytes; }

std::optional<ip_prefix> parse_cidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parse_ip(text.substr(0, slash));
  auto len = text.substr(slash + 1);
  if (!ip || !ip->zone.empty() || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (ip->v4 ? 32 : 128)) return std::nullopt;
  return ip_prefix{ip->bytes, ip->v4 ? bits + 96 : bits};
}

bool contains(const ip_prefix& prefix, const ip_address& ip) {
  auto whole = static_cast<std::size_t>(prefix.bits / 8);
  if (!std::equal(prefix.bytes.begin(), prefix.bytes.begin() + whole, ip.bytes.begin())) return false;
  int rest = prefix.bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (prefix.bytes[whole] & mask) == (ip.bytes[whole] & mask);
}

}  // namespace weburl
