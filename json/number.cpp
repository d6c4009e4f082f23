/*
 * Writes a double as text in two steps: the shortest round-trip digits and the decimal exponent
 * are split out first, then laid out as plain decimal or with an exponent. The two public
 * functions share both steps and differ only in when they choose the exponent form and in its
 * minimum digit count. Zero takes the plain form in both, and negative zero keeps its sign as
 * "-0".
 */
#include "json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace jsonio {

namespace {

// v = (sign) d.ddd x 10^exponent, with the shortest round-trip digits.
struct decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

decimal decompose(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));  // "-1.5e-07"
  decimal d;
  d.negative = s.front() == '-';
  auto e = s.find('e');
  for (std::size_t i = d.negative ? 1 : 0; i < e; ++i)
    if (s[i] != '.') d.digits.push_back(s[i]);
  // from_chars accepts a minus sign but not a plus, so only a plus is skipped.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), d.exponent);
  return d;
}

std::string plain(const decimal& d) {
  std::string out = d.negative ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  // Exponent -7 with digits 15 puts six zeros after the point: 0.00000015.
  if (d.exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
  if (n <= d.exponent + 1) return out + d.digits + std::string(static_cast<std::size_t>(d.exponent + 1 - n), '0');
  // Digits 12345 with exponent 2 split after three: 123.45.
  auto point = static_cast<std::size_t>(d.exponent + 1);
  return out + d.digits.substr(0, point) + "." + d.digits.substr(point);
}

std::string scientific(const decimal& d, std::size_t min_exponent_digits) {
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  std::string e = std::to_string(std::abs(d.exponent));
  if (e.size() < min_exponent_digits) e.insert(0, min_exponent_digits - e.size(), '0');
  return out + "e" + (d.exponent < 0 ? "-" : "+") + e;
}

}  // namespace

std::string json_number(double v) {
  decimal d = decompose(v);
  double a = std::fabs(v);
  return v != 0 && (a < 1e-6 || a >= 1e21) ? scientific(d, 1) : plain(d);
}

std::string text_number(double v) {
  decimal d = decompose(v);
  return v != 0 && (d.exponent < -4 || d.exponent >= 6) ? scientific(d, 2) : plain(d);
}

}  // namespace jsonio
