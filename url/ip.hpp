// Strict IP literals: the only host form a model address may use, and what proxy exclusions match.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace weburl {

struct ip_address {
  // An IPv4 address is held in its IPv4-mapped IPv6 form (::ffff:a.b.c.d) so that both spellings
  // of the same address compare and match alike.
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;   // written as a dotted IPv4 literal
  std::string zone;  // IPv6 only; never empty when present
};

// Accepts exactly: IPv4 as four decimal fields 0-255 without leading zeros; IPv6 as hex groups of
// 1-4 digits with at most one "::" (standing for at least one zero group), a dotted IPv4 only as
// the last 32 bits, and an optional non-empty "%zone". Anything else, host names included, fails.
std::optional<ip_address> parse_ip(std::string_view text);

// IPv4 or IPv4-mapped IPv6 (::ffff:0:0/96); "::a.b.c.d" (IPv4-compatible) is plain IPv6.
bool is_ipv4_like(const ip_address& ip);

// 10/8, 172.16/12, 192.168/16 and fc00::/7; the zone plays no part.
bool is_private(const ip_address& ip);

// 127/8 (also when IPv4-mapped) and ::1.
bool is_loopback(const ip_address& ip);

// Same address, zones ignored; an IPv4 address equals its IPv4-mapped form.
bool same_address(const ip_address& a, const ip_address& b);

struct ip_prefix {
  std::array<std::uint8_t, 16> bytes{};
  int bits = 0;  // counted over the 128-bit form, so an IPv4 "/8" is held as 104
};

// "10.0.0.0/8", "fd00::/8"; bits outside the prefix may be set ("10.1.2.3/8"); zones are refused.
std::optional<ip_prefix> parse_cidr(std::string_view text);

bool contains(const ip_prefix& prefix, const ip_address& ip);

}  // namespace weburl
