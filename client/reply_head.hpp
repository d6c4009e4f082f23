// Reading a reply head from an upstream server: the status line, the header lines and the body
// framing they announce. Pure functions, so every rule is testable without sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/framing.hpp"
#include "http/wire.hpp"

namespace outbound {

using http1::field;
using http1::fields;

struct reply_head {
  int major = 1;
  int minor = 1;
  int status = 0;
  std::string reason;
  fields headers;  // canonical names, arrival order
};

// Parses a complete head ("HTTP/x.y" SP three digits [SP reason], then header lines).
bool parse_reply_head(std::string_view head, reply_head& out);

using http1::body_framing;
using http1::framing;

// How the body of `h` is delimited, for a request made with `method`.
body_framing reply_framing(const reply_head& h, std::string_view method);

// True when the server wants the connection closed after this reply.
bool closes_connection(const reply_head& h);

}  // namespace outbound
