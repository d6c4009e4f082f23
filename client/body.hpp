// A reply body as a codec delivers it: the bytes of one exchange's reply, still content-encoded,
// over an HTTP/1.1 connection or one HTTP/2 stream. The reply reads it and decodes gzip on top.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <utility>

#include "http/wire.hpp"

namespace outbound {

namespace net = boost::asio;
using error_code = boost::system::error_code;

class body_stream {
 public:
  virtual ~body_stream() { disarm(); }

  // Zero bytes without an error: the end of the body.
  virtual net::awaitable<std::pair<error_code, std::size_t>> read_some(char* out, std::size_t cap) = 0;
  // Like read_some, but takes only what is there now: would_block when that is nothing.
  virtual net::awaitable<std::pair<error_code, std::size_t>> read_ready(char* out, std::size_t cap) = 0;
  // Waits, holding no buffer, until read_some has something to return (or an error or the end).
  virtual net::awaitable<error_code> wait_readable() = 0;
  // Body bytes (or its end) are at hand: a read now needs nothing more from the peer.
  virtual bool ready() = 0;
  // Read to its end without a fault.
  virtual bool complete() const = 0;
  // Trailer fields, once the body has been read to its end.
  virtual const http1::fields& trailers() const = 0;

  // Cleared once the exchange no longer needs cancelling: its connection may already carry
  // another exchange, which a late cancellation must not touch.
  std::shared_ptr<bool> armed;

 protected:
  void disarm() {
    if (armed) *armed = false;
  }
};

}  // namespace outbound
