// How an HTTP/1 message body is delimited, and whether the connection outlives the message. The
// server reads requests and the outbound client reads replies with the same rules: a relay whose
// two sides disagree on where a body ends can be made to smuggle one message inside another.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/wire.hpp"

namespace http1 {

enum class framing { none, length, chunked, until_close };

// Why framing headers cannot be trusted.
enum class framing_fault {
  none,
  transfer_coding,  // a coding other than one plain "chunked", or Transfer-Encoding repeated
  content_length,   // not a decimal number, out of range, or repeated with different values
  trailer,          // a Trailer field announcing a framing field
};

struct body_framing {
  bool ok = true;  // false: the framing headers are malformed and the body cannot be delimited
  framing kind = framing::none;
  std::uint64_t length = 0;  // for framing::length
  framing_fault fault = framing_fault::none;
  // Transfer-Encoding beside Content-Length, or from an HTTP/1.0 peer: a peer that reads the
  // framing the other way sees a different message boundary.
  bool ambiguous = false;
};

// Which message is being read. The rules differ only where the protocol makes them differ: a
// reply may run until the connection closes while a request without framing headers has no body,
// and some replies have no body whatever their headers say.
struct message_role {
  bool reply = false;
  int status = 0;                   // reply only
  std::string_view request_method;  // reply only: the method of the request it answers

  static message_role request() { return {}; }
  static message_role reply_to(std::string_view method, int status) { return {true, status, method}; }
};

// A 1xx, 204 or 304 reply ends at its head whatever its headers say.
bool status_has_body(int status);
// So does a reply to HEAD, though its head describes the body a GET would get.
bool reply_has_body(std::string_view request_method, int status);

// Framing of a message with header fields `f` (canonical names) and an HTTP/1.1 or later version
// when `http11`. Transfer-Encoding from an HTTP/1.0 peer is not understood and so ignored.
body_framing message_framing(const fields& f, bool http11, const message_role& role);

// A Content-Length value: decimal digits only, at most 2^63-1 so that it fits every signed
// offset a body length meets on its way.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// True when a peer sending fields `f` wants the connection closed after this message: any
// "close" token in Connection from HTTP/1.1, or no "keep-alive" in the first Connection field
// from HTTP/1.0.
bool closes_connection(const fields& f, bool http11);

}  // namespace http1
