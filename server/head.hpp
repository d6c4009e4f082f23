// Parsing of one request head (request line and header lines), with the refusals the HTTP
// layer answers itself. Pure functions over bytes, so every rule is testable without sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/wire.hpp"

namespace httpd {

using http1::field;
using http1::fields;
using http1::find_field;
using http1::find_head_end;

struct request_head {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded, "*" for the asterisk form
  std::string query;   // raw, without "?"
  int major = 1;
  int minor = 1;
  fields headers;  // canonical names, arrival order

  bool chunked = false;
  std::uint64_t content_length = 0;  // when not chunked
  bool expect_continue = false;      // the client waits for "100 Continue" before the body
  bool close_requested = false;      // the client does not want the connection kept
  bool options_star = false;         // "OPTIONS *": answered by the layer
  bool preface = false;              // "PRI * HTTP/2.0" with no headers
  bool ambiguous_framing = false;    // Transfer-Encoding beside Content-Length, or from HTTP/1.0

  bool has_body() const { return chunked || content_length > 0; }
  bool http11() const { return major > 1 || (major == 1 && minor >= 1); }
};

// Refusal of a head the pipeline never sees: status 0 means the head was accepted.
struct head_refusal {
  int status = 0;
  std::string text;  // short reason, for a reader of the code and the fuzz target's checks; the
                     // refusal sent carries only the status, with its reason phrase as the body
                     // (a 417 has none)
};

// Checks a complete first line (without its line end), so garbage is refused before the rest of
// a head arrives.
bool request_line_ok(std::string_view line);

// Parses a complete head as found by find_head_end.
head_refusal parse_head(std::string_view head, request_head& out);

}  // namespace httpd
