// HTTP/1.1 on a connection: the request head and body as they go out, the reply head and the
// reply body as they come in (framed by length, chunks or the connection's end).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/body.hpp"
#include "client/codec.hpp"
#include "client/reply_head.hpp"
#include "client/request.hpp"
#include "client/transport.hpp"
#include "http/body_reader.hpp"
#include "http/chunked.hpp"

namespace outbound {

class pool;

// Sends the request head and then its body (a streamed one chunked when its length is not
// known), the head in the same write as the first piece of the body.
net::awaitable<error_code> send_body(connection& c, const request& req, bool chunked, std::string_view head);

// The exchange on `conn`, opened or taken from the pool, up to the final reply head. The body is
// read off the connection, which goes back to `home` once the body has been read to its end and
// may carry another exchange. `armed` ties the request's cancellation to the connection until
// then.
net::awaitable<codec_reply> h1_exchange(std::unique_ptr<connection> conn, pool* home, const request& req,
                                        const weburl::parsed_url& u, const std::optional<proxy_choice>& proxy,
                                        const profile& p, std::optional<clock::time_point> deadline,
                                        std::shared_ptr<bool> armed);

// A reply body read straight off its connection, which goes back to `home` once the body has
// been read to its end (when `keep`), and is closed otherwise. `armed` is the exchange's
// cancellation flag: it is cleared before the connection can go back, which for a reply that ends
// at its head happens in the constructor.
class h1_body final : public body_stream {
 public:
  h1_body(std::unique_ptr<connection> conn, pool* home, body_framing frame, bool keep,
          std::optional<clock::time_point> deadline, std::shared_ptr<bool> armed);
  net::awaitable<std::pair<error_code, std::size_t>> read_some(char* out, std::size_t cap) override;
  net::awaitable<std::pair<error_code, std::size_t>> read_ready(char* out, std::size_t cap) override;
  net::awaitable<error_code> wait_readable() override;
  bool ready() override {
    return done_ || failed_ || (conn->in.size() > 0 && !line_pending_) || conn->tls_holds_input();
  }
  bool complete() const override { return done_ && !failed_; }
  const http1::fields& trailers() const override { return trailers_; }

 private:
  struct source;
  net::awaitable<std::pair<error_code, std::size_t>> read(char* out, std::size_t cap, bool may_wait);
  void arm();
  void finish();
  std::pair<error_code, std::size_t> fail(error_code ec);

  std::unique_ptr<connection> conn;
  pool* home_;
  http1::body_reader body_;
  std::optional<clock::time_point> deadline;
  bool keep_;
  bool expiry_set_ = false;
  bool readable_ = false;  // the socket was reported readable and has not been read since
  // The connection's buffer holds only the start of a framing line: it reads as nothing until
  // more arrives, so it is no reason not to wait.
  bool line_pending_ = false;
  bool done_ = false;
  error_code failed_;
  http1::fields trailers_;
};

}  // namespace outbound
