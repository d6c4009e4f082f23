#include "client/h2_codec.hpp"

#include <boost/beast/http/error.hpp>

#include "base/asio_errors.hpp"
#include "client/h2_session.hpp"

namespace outbound {

using asio_errors::make_error;

namespace bhttp = boost::beast::http;

net::awaitable<codec_reply> h2_exchange(std::shared_ptr<h2_session> session, const request& req,
                                        const weburl::parsed_url& u, const profile& p, cancel_binding cancel,
                                        bool reused) {
  codec_reply out;
  auto stream = session->open(req, u, p);
  session.reset();
  if (!stream) {
    // The session filled up or went away between the choice and now: a fresh connection serves.
    out.retryable = reused;
    out.error = make_error(net::error::try_again);
    co_return out;
  }
  auto armed = bind_cancel(cancel, stream.get());
  stream->armed = armed;
  if (cancel.cancelled()) stream->cancel();
  bool refused = false;
  if (auto ec = co_await stream->await_head(req, p.reply_head_timeout, out.head, refused)) {
    // A refused stream was not processed (RFC 9113 section 8.7): whatever its method, it may go
    // again while its body is still whole.
    out.retryable = refused && stream->body_untouched() && !cancel.cancelled();
    out.error = ec;
    co_return out;
  }
  if (broken_redirect(out.head, p)) {
    out.error = bhttp::error::bad_value;
    co_return out;
  }
  out.has_body = req.method != "HEAD" && out.head.status != 204 && out.head.status != 304;
  out.body = std::move(stream);
  co_return out;
}

}  // namespace outbound
