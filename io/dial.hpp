// Names of the hosts a connection goes to, resolved by the system's resolver. getaddrinfo
// blocks, so it runs on a thread of the unit (one or two per io_context, made on first use and
// joined when the context shuts down); the answer comes back to the loop through
// loop::post_from_thread. The waiting coroutine ends by its `until` or its cancellation; an
// answer that comes after that is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "io/wait.hpp"

namespace io {

struct resolved {
  error_code error;
  std::vector<net::ip::tcp::endpoint> endpoints;  // in the resolver's order of preference
};

// How a name is resolved: the system's getaddrinfo, or a stand-in in tests. Runs on the
// resolver's thread and may block.
using resolve_function = std::function<resolved(const std::string& host, std::uint16_t port)>;

// getaddrinfo for stream sockets, with addresses only of families the host has configured.
resolved resolve_by_system(const std::string& host, std::uint16_t port);

// The addresses of `host` (a name or an IP literal, which is answered at once) with `port`.
// timed_out at `until`; operation_aborted when cancelled through `cancel`, or without one
// through the awaiting coroutine's cancellation slot.
net::awaitable<resolved> resolve(loop& l, std::string host, std::uint16_t port, time_point until,
                                 net::cancellation_slot cancel = {}, resolve_function how = resolve_by_system);

}  // namespace io
