#include "proxy/forwarder.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/log.hpp"
#include "http/hop_by_hop.hpp"
#include "http/text.hpp"
#include "io/would_block.hpp"
#include "proxy/browser_body.hpp"

namespace relay {

namespace {

constexpr std::size_t relayChunk = 32 * 1024;
// The model could not be reached, or answered with something that is not a reply to relay.
constexpr refusal modelUnreachable{502, "Tirrel无法连接所选Kovra的语音合成模型"};

// Relay buffers are lent to a stream only while a chunk is in flight, so a stream waiting for
// the model holds none. The service runs on one thread, so a plain free list serves.
class relayBuffers {
 public:
  std::unique_ptr<char[]> take() {
    if (free_.empty()) return std::unique_ptr<char[]>(new char[relayChunk]);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::unique_ptr<char[]> b) {
    if (free_.size() < keep) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t keep = 16;
  std::vector<std::unique_ptr<char[]>> free_;
};

relayBuffers& buffers() {
  static thread_local relayBuffers b;
  return b;
}

// The outgoing request is rebuilt from nothing: none of the browser's headers reach the model.
outbound::request modelRequest(const httpd::request& r, const forwardJob& job) {
  outbound::request q;
  q.method = r.method();
  q.url = targetURL(*job.upstream);
  q.headers.push_back(http1::field{"Content-Type", job.contentType});
  if (!job.apiKey.empty()) q.headers.push_back(http1::field{"Authorization", "Bearer " + job.apiKey});
  if (job.useRebuiltBody) q.body = job.rebuiltBody;
  return q;
}

bool isModelReadError(const outbound::error_code& ec) { return ec && ec != net::error::operation_aborted; }

}  // namespace

void measuredAudio::count(std::size_t n) {
  bytes += static_cast<std::int64_t>(n);
  if (!firstAudio && bytes > 44) {
    firstAudio = true;
    diag_.audioReceived();
  }
}

net::awaitable<std::pair<outbound::error_code, std::size_t>> measuredAudio::Read(char* buffer, std::size_t size) {
  auto [ec, n] = co_await body_.read_ready(buffer, size);
  count(n);
  co_return std::pair{ec, n};
}

std::string dropHopByHop(http1::fields& headers) {
  std::vector<std::string> named;
  for (const auto& f : headers)
    if (f.name == "Connection")
      http1::for_each_token(f.value, [&](std::string_view token) {
        if (!token.empty()) named.push_back(http1::canonical_name(token));
        return false;
      });
  std::string announced;
  for (const auto& f : headers)
    if (f.name == "Trailer") announced += (announced.empty() ? "" : ", ") + f.value;
  std::erase_if(headers, [&](const http1::field& f) {
    return std::find(named.begin(), named.end(), f.name) != named.end() || http1::is_hop_by_hop(f.name);
  });
  return announced;
}

namespace {

// Copies the model's body to the browser chunk by chunk; true when all of it went out. A break
// after the head went out cannot become an error reply: the browser's reply is cut short instead.
//
// The model is waited for only when its last read came up short (nothing more was there). One
// relay buffer is borrowed for a run of reads that find bytes and handed back before any wait,
// so a stream waiting for audio holds none; each chunk goes to the browser as soon as it is read.
net::awaitable<bool> relayBody(httpd::reply& w, outbound::reply& model, measuredAudio& audio) {
  bool drained = false;
  std::unique_ptr<char[]> buf;
  auto failed = [&](const outbound::error_code& ec) {
    if (isModelReadError(ec)) logx::line("speech relay: reading the model's reply failed: " + ec.message());
    w.abort();
    if (buf) buffers().give(std::move(buf));
    return false;
  };
  for (;;) {
    if (drained) {
      if (buf) buffers().give(std::move(buf));
      if (auto ec = co_await model.wait_readable()) co_return failed(ec);
    }
    if (!buf) buf = buffers().take();
    auto [ec, n] = co_await audio.Read(buf.get(), relayChunk);
    if (io::would_block(ec)) {
      drained = true;
      continue;
    }
    outbound::error_code wec;
    if (n > 0) wec = co_await w.write(buf.get(), n);
    if (wec) {
      w.abort();  // the browser went away
      buffers().give(std::move(buf));
      co_return false;
    }
    figures().audioRelayed(n);
    if (ec) co_return failed(ec);
    if (n == 0) break;
    drained = n < relayChunk;
  }
  buffers().give(std::move(buf));
  audio.Close();
  auto finished = co_await w.finish(model.trailers());
  co_return !finished;
}

}  // namespace

net::awaitable<std::optional<refusal>> forwardSpeech(httpd::reply& w, httpd::request& r, outbound::client& transport,
                                                     const forwardJob& job, speechDiag& diag,
                                                     outbound::cancel_binding cancel) {
  outbound::exchange_result result;
  {
    // The outgoing request is dropped before the relay starts: a long stream keeps only what it needs.
    browserBody body(r);
    outbound::request q = modelRequest(r, job);
    if (!job.useRebuiltBody) q.stream = &body;
    q.on_interim = [&w](int status, const http1::fields& h) -> net::awaitable<void> {
      http1::fields relayed = h;  // interim replies lose their hop-by-hop headers too
      dropHopByHop(relayed);
      co_await w.send_interim(status, relayed);
    };
    result = co_await transport.send(q, cancel);
  }
  if (!result) co_return modelUnreachable;
  outbound::reply& model = *result.response;
  http1::fields headers = model.take_headers();
  std::string announced = dropHopByHop(headers);

  diag.modelResponse(model.status());
  measuredAudio audio(model, diag);
  if (model.status() == 101) co_return modelUnreachable;
  for (auto& f : headers) w.headers().push_back(std::move(f));
  if (!announced.empty()) w.set("Trailer", announced);
  // With body bytes already here, the head goes out in the same write as the first of them.
  bool bodyAtHand = model.ready();
  diag.ends(ending::cut, model.status());  // until the whole body has gone out
  if (auto ec = co_await w.send_head(model.status(), bodyAtHand)) {
    w.abort();
    co_return std::nullopt;
  }
  bool whole = co_await relayBody(w, model, audio);
  if (whole) diag.ends(ending::relayed, model.status());
  co_return std::nullopt;
}

}  // namespace relay
