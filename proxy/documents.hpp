// Reading the first JSON value of a body that is still arriving: a lookup reply, a model's voice
// list or the browser's own request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "client/client.hpp"
#include "json/reader.hpp"
#include "server/server.hpp"

namespace relay {

namespace net = boost::asio;

inline auto readSome(outbound::reply& body, char* out, std::size_t cap) { return body.read_some(out, cap); }
inline auto readSome(httpd::request& body, char* out, std::size_t cap) { return body.read_body(out, cap); }

// Feeds `body` to `reader` until its first JSON value is complete; whatever follows is never
// read. False when the body is malformed or cannot be read to that point.
template <class Body, class Reader>
net::awaitable<bool> readDocument(Body& body, Reader& reader) {
  constexpr std::size_t piece = 16 * 1024;
  std::unique_ptr<char[]> buf(new char[piece]);
  while (reader.status() == jsonio::read_status::need_more) {
    auto [ec, n] = co_await readSome(body, buf.get(), piece);
    if (ec) co_return false;
    if (n == 0)
      reader.finish();
    else
      reader.feed(std::string_view(buf.get(), n));
  }
  co_return reader.status() == jsonio::read_status::done;
}

}  // namespace relay
