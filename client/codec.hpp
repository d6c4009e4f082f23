// What a codec does for the client, whichever version it speaks: the request goes out (on a
// connection of its own for HTTP/1.1, on a stream of a shared connection for HTTP/2) and the final
// reply head comes back with the body stream behind it. Interim heads go to the request's
// on_interim on the way. Retrying, and decoding what the body carries, are the client's.
#pragma once

#include <memory>

#include "client/body.hpp"
#include "client/reply_head.hpp"
#include "client/request.hpp"
#include "client/transport.hpp"
#include "url/url.hpp"

namespace outbound {

struct codec_reply {
  error_code error;
  // The request failed where the server cannot have acted on it (on a connection that served an
  // earlier exchange, or on a stream the peer refused): a fresh connection may carry it again.
  bool retryable = false;
  reply_head head;
  std::unique_ptr<body_stream> body;
  // Body bytes follow the head (not after a 204 or a 304, nor for a HEAD request).
  bool has_body = false;
};

// Ties the request's cancellation to what the exchange runs on. The flag is cleared once the
// exchange no longer needs it; the slot itself is left alone, as by then it may hold a later
// exchange's handler.
inline std::shared_ptr<bool> bind_cancel(cancel_binding cancel, cancellable* target) {
  auto armed = std::make_shared<bool>(true);
  if (cancel.slot.is_connected())
    cancel.slot.assign([target, armed](net::cancellation_type) {
      if (*armed) target->cancel();
    });
  return armed;
}

// A client that follows the proxy environment hands redirects back unfollowed, but one whose
// Location points nowhere is a broken reply.
inline bool broken_redirect(const reply_head& head, const profile& p) {
  int s = head.status;
  if (!p.use_proxies || !(s == 301 || s == 302 || s == 303 || s == 307 || s == 308)) return false;
  const std::string* loc = http1::find_field(head.headers, "Location");
  return loc && !loc->empty() && !weburl::parse(*loc).has_value();
}

}  // namespace outbound
