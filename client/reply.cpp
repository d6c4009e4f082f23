// The reply as the client's caller reads it: the head, and the body with gzip decoded on top of
// the codec's body stream when the client asked for gzip itself.
#include <boost/beast/http/error.hpp>
#include <memory>

#include "client/client.hpp"
#include "client/gunzip.hpp"
#include "http/text.hpp"

namespace outbound {

namespace bhttp = boost::beast::http;

namespace {
constexpr std::size_t gzip_input_chunk = 16 * 1024;
}  // namespace

struct reply::state {
  reply_head head;
  std::unique_ptr<body_stream> body;
  std::unique_ptr<gunzip> gz;
  std::unique_ptr<char[]> zin;  // compressed bytes not yet decoded
  std::size_t zin_len = 0, zin_pos = 0;
  bool zout_full = false;  // the last decode filled the caller's buffer: more output may be pending
  error_code failed;

  std::pair<error_code, std::size_t> fail(error_code ec) {
    failed = ec;
    body.reset();
    return {ec, 0};
  }

  net::awaitable<std::pair<error_code, std::size_t>> decoded_read(char* out, std::size_t cap, bool may_wait);
};

net::awaitable<std::pair<error_code, std::size_t>> reply::state::decoded_read(char* out, std::size_t cap,
                                                                             bool may_wait) {
  using result = std::pair<error_code, std::size_t>;
  for (;;) {
    if ((zin_pos < zin_len || zout_full) && !gz->ended()) {
      auto step = gz->decode(std::string_view(zin.get() + zin_pos, zin_len - zin_pos), out, cap);
      zin_pos += step.consumed;
      zout_full = step.produced == cap;
      if (step.error) co_return fail(bhttp::error::bad_chunk);
      if (step.produced > 0) co_return result{error_code{}, step.produced};
    }
    if (!zin) zin.reset(new char[gzip_input_chunk]);
    zin_pos = 0;
    result got;
    if (may_wait)
      got = co_await body->read_some(zin.get(), gzip_input_chunk);
    else
      got = co_await body->read_ready(zin.get(), gzip_input_chunk);
    auto [ec, n] = got;
    zin_len = n;
    if (ec) co_return result{ec, 0};
    if (n == 0) {
      // The body ended: the gzip stream must have ended with it.
      if (!gz->ended()) co_return fail(bhttp::error::partial_message);
      co_return result{};
    }
  }
}

// The reply as the caller sees it: gzip decoded when the client asked for it, in which case the
// encoding's headers no longer describe the body.
reply::reply(reply_head head, std::unique_ptr<body_stream> body, bool may_decode_gzip)
    : s_(std::make_unique<state>()) {
  const std::string* ce = http1::find_field(head.headers, "Content-Encoding");
  if (may_decode_gzip && ce && http1::iequals(*ce, "gzip")) {
    s_->gz = std::make_unique<gunzip>();
    std::erase_if(head.headers, [](const field& f) { return f.name == "Content-Encoding" || f.name == "Content-Length"; });
  }
  s_->head = std::move(head);
  s_->body = std::move(body);
}

reply::reply(reply&&) noexcept = default;
reply& reply::operator=(reply&&) noexcept = default;
reply::~reply() = default;

int reply::status() const { return s_->head.status; }
const std::string& reply::reason() const { return s_->head.reason; }
const fields& reply::headers() const { return s_->head.headers; }
fields reply::take_headers() { return std::move(s_->head.headers); }
const fields& reply::trailers() const {
  static const fields none;
  return s_->body ? s_->body->trailers() : none;
}
bool reply::ready() const {
  if (s_->failed || !s_->body) return true;
  if (s_->gz && (s_->zin_pos < s_->zin_len || s_->zout_full)) return true;
  return s_->body->ready();
}

bool reply::complete() const { return !s_->failed && s_->body && s_->body->complete(); }

namespace {
net::awaitable<error_code> at_once() { co_return error_code{}; }
}  // namespace

// Not a coroutine itself: a stream waiting for audio keeps only the body's own wait frame.
net::awaitable<error_code> reply::wait_readable() {
  auto& st = *s_;
  if (st.failed || !st.body) return at_once();
  // The gunzip stage may hold compressed input, or output it had no room for last time.
  if (st.gz && (st.zin_pos < st.zin_len || st.zout_full)) return at_once();
  return st.body->wait_readable();
}

net::awaitable<std::pair<error_code, std::size_t>> reply::read_some(char* out, std::size_t cap) {
  if (cap == 0) co_return std::pair<error_code, std::size_t>{};
  if (s_->failed) co_return std::pair<error_code, std::size_t>{s_->failed, 0};
  if (s_->gz) co_return co_await s_->decoded_read(out, cap, true);
  co_return co_await s_->body->read_some(out, cap);
}

net::awaitable<std::pair<error_code, std::size_t>> reply::read_ready(char* out, std::size_t cap) {
  if (cap == 0) co_return std::pair<error_code, std::size_t>{};
  if (s_->failed) co_return std::pair<error_code, std::size_t>{s_->failed, 0};
  if (s_->gz) co_return co_await s_->decoded_read(out, cap, false);
  co_return co_await s_->body->read_ready(out, cap);
}

}  // namespace outbound
