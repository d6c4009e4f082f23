/*
 * Reads and writes the text of HTTP/1 heads. find_head_end tells when a growing buffer holds a
 * whole head, and parse_field_lines turns header lines into fields, checking names with is_token
 * and storing them in canonical_name's form. find_field and has_token search what was parsed,
 * while append_header_line, http_date and reason_phrase make text for output. Nothing is kept here
 * between calls: the scan position and the field list belong to the caller.
 */
#include "http/wire.hpp"

#include <array>
#include <cstdio>

namespace http1 {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, so one range test covers both: 'A' (0x41)
  // becomes 0x61. Bytes from 0x80 up stay above 'z' and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

std::string canonical_name(std::string_view name) {
  std::string out(name);
  if (!is_token(name)) return out;
  // True at the start and after each hyphen, so capitals inside a word are lowered too:
  // "WWW-authenticate" becomes "Www-Authenticate".
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    else if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    upper = ch == '-';
  }
  return out;
}

// The pointer leads into f, so it holds only until the list is changed or destroyed.
const std::string* find_field(const fields& f, std::string_view name) {
  for (const auto& x : f)
    if (iequals(x.name, name)) return &x.value;
  return nullptr;
}

// Whole elements are compared: "close" is found in "keep-alive, Close" but not in "closed", and
// "gzip" does not match the element "gzip;q=1".
bool has_token(std::string_view value, std::string_view token) {
  return for_each_token(value, [&](std::string_view part) { return iequals(part, token); });
}

std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "status code " + std::to_string(status);
  }
}

std::string http_date(std::time_t t) {
  // Fixed English names, since those from strftime would follow the process locale. The order
  // matches tm_wday, where 0 is Sunday, and tm_mon, where 0 is January.
  static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm u{};
  gmtime_r(&t, &u);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[u.tm_wday], u.tm_mday,
                months[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
  return buf;
}

void append_header_line(std::string& out, std::string_view name, std::string_view value) {
  // Wider than trim, which leaves CR and LF in place. Only breaks inside the value are left for
  // the loop below, one space for each byte: "a\r\nb" goes out as "a", two spaces, "b".
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  out.append(name);
  out.append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

std::size_t find_head_end(std::string_view buf, std::size_t& scan) {
  for (;;) {
    auto nl = buf.find('\n', scan);
    // scan stays at the start of the unfinished line, so complete lines are not searched again.
    // With "GET / HTTP/1.1\r\nA: b\r\n" it stops at 22 and the result is 0; once "\r\n" follows,
    // the result is 24. The caller must keep the earlier bytes in buf, and start scan at 0 for a
    // new head.
    if (nl == std::string_view::npos) return 0;
    std::string_view line = buf.substr(scan, nl - scan);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    scan = nl + 1;
    if (line.empty()) return nl + 1;
  }
}

namespace {
// Bytes from 0x80 up pass; NUL, DEL and a CR that is not part of the line ending do not.
bool valid_value_byte(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7F); }
}  // namespace

// Fields are appended as they are read, so after a false result out still holds those from before
// the bad line.
bool parse_field_lines(std::string_view block, fields& out) {
  while (!block.empty()) {
    auto nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    // A last line without LF takes the rest of the block, which ends the loop.
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    for (unsigned char c : line)
      if (!valid_value_byte(c)) return false;  // control bytes anywhere in the line
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation line extends the previous value.
      if (out.empty()) return false;
      // Joined with one space and trimmed as a whole, so a fold onto an empty value, or a blank
      // continuation, leaves no space at either end.
      std::string_view more = trim(line);
      std::string& value = out.back().value;
      if (more.empty()) continue;
      if (!value.empty()) value.push_back(' ');
      value.append(more);
      continue;
    }
    // The first colon splits the line, so "Host: a:80" keeps "a:80" as its value. The token test
    // also refuses an empty name and a space before the colon.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return false;
    out.push_back({canonical_name(name), std::string(trim(line.substr(colon + 1)))});
  }
  return true;
}

}  // namespace http1
