// Small pieces of HTTP/1 text shared by the server and the outbound client.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http/text.hpp"

namespace http1 {

struct field {
  std::string name;  // canonical form
  std::string value;
};
using fields = std::vector<field>;

// Method and header-name characters.
bool is_token_char(unsigned char c);
bool is_token(std::string_view s);

// "x-vq-user-id" -> "X-Vq-User-Id". A name holding a non-token byte stays as it is.
std::string canonical_name(std::string_view name);

// First value of a header, looked up without regard to letter case; nullptr when absent.
const std::string* find_field(const fields& f, std::string_view name);

// True when the comma-separated list `value` holds `token` (ASCII case-insensitive, trimmed).
bool has_token(std::string_view value, std::string_view token);

// Standard reason phrase, or "status code NNN" for a code without one.
std::string reason_phrase(int status);

// "Thu, 08 Oct 2026 06:20:17 GMT"
std::string http_date(std::time_t t);

// Appends "Name: value\r\n" with CR and LF inside the value turned into spaces and SP, HT, CR and
// LF trimmed at both ends, so a header value can never start a new line.
void append_header_line(std::string& out, std::string_view name, std::string_view value);

// Length of the head at the start of `buf`, up to and including the empty line ending it, or 0
// while it is not complete. `scan` keeps the start of the first unfinished line between calls.
std::size_t find_head_end(std::string_view buf, std::size_t& scan);

// Header lines (each ending in LF, with an optional CR) up to an empty line or the end of
// `block`, appended to `out` with canonical names and trimmed values. A line starting with SP or
// HT continues the previous value. False on a malformed line: no colon, a name that is not a
// token, a control byte, or a continuation with nothing to continue.
bool parse_field_lines(std::string_view block, fields& out);

}  // namespace http1
