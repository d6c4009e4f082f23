// Small pieces of HTTP/1 text shared by the server and the outbound client.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace httpd {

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

}  // namespace httpd
