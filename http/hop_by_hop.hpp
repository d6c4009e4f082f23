// The fields that speak of one connection rather than of the message: a relay drops them from
// what it passes on, HTTP/2 has no place for them, and they never travel as trailers. One list
// for the client, the server and the relay.
#pragma once

#include <string_view>

#include "http/text.hpp"

namespace http1 {

inline constexpr std::string_view hop_by_hop_fields[] = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

// Any letter case.
inline bool is_hop_by_hop(std::string_view name) {
  for (std::string_view f : hop_by_hop_fields)
    if (iequals(name, f)) return true;
  return false;
}

}  // namespace http1
