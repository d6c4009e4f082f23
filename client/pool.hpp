// The pool as the codecs see it: where an HTTP/1.1 connection goes back once its exchange is
// over, and what a shared HTTP/2 connection reports about itself. The codecs know nothing more of
// the pool than this, so the pool can know the sessions it keeps.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace outbound {

class connection;
class h2_session;

class pool {
 public:
  // Keeps `c` for a later exchange, or closes it when the limits say so.
  virtual void put(std::unique_ptr<connection> c) = 0;
  // `s` can take no more streams (going away, broken) and leaves the pool; its open streams go on.
  virtual void session_ended(const h2_session* s) = 0;
  // `s` has no open streams: beyond the per-host limit of idle connections it is closed at once.
  virtual void session_idle(const h2_session* s) = 0;
  // `s` may take more streams than before: the peer's SETTINGS came, or a stream ended.
  virtual void session_room(const h2_session* s) = 0;
  // How long a connection may idle before it is closed.
  virtual std::chrono::milliseconds idle_timeout() const = 0;

 protected:
  ~pool() = default;
};

}  // namespace outbound
