// Model families and transports from the browser's side against the real binary: the family that
// lists its voices (voice check, sorted JSON or the clone form) and models served over https.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "tests/e2e/box.hpp"
#include "tests/support/h2_stand_in.hpp"

namespace {

using e2e::ticket;

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;


std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

stand_in_reply audioReply(std::string audio) {
  stand_in_reply r;
  r.body = std::move(audio);
  r.headers.push_back(header_field{"Content-Type", "audio/wav"});
  return r;
}

// The family that lists its voices, on a plain private address: GET /v1/audio/voices answers
// `catalogue`, POST /v1/audio/speech answers audio.
class VoiceListingModel : public e2e::BoxTest {
 protected:
  void startModel(const std::string& catalogue, const std::string& apiKey) {
    server_options o;
    o.address = e2e::modelHost;
    std::string error, sound = audio;
    model = stand_in_server::start(
        o,
        [catalogue, sound](const recorded_request& q, wire_channel&) -> handler_result {
          if (q.method == "GET" && q.target == "/v1/audio/voices") return e2e::json(200, catalogue);
          if (q.method == "POST" && q.target == "/v1/audio/speech") return audioReply(sound);
          return e2e::json(404, "{}");
        },
        &error);
    ASSERT_TRUE(model) << error;
    lookups("qwen3tts", "http://" + model->authority() + "/v1", apiKey);
  }

  const std::string audio = e2e::randomAudio(50 * 1024 + 3);
  std::unique_ptr<stand_in_server> model;
};

std::string textPart(const std::string& boundary, const std::string& name, const std::string& value) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

TEST_F(VoiceListingModel, CloneVoiceGoesOutAsAFormCarryingTheBuiltInSpeaker) {
  startModel(R"({"voices":["alloy","dynamic"],"default_voice":"alloy","mode":"clone"})", "k1");
  auto service = startService();
  auto r = say(R"({"input":"你好","voice":"dynamic","speed":1000000})", ticket);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200) << r->body;
  EXPECT_TRUE(r->body == audio) << "audio differs: " << r->body.size() << " bytes";

  auto seen = model->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].raw_head, "GET /v1/audio/voices HTTP/1.1\r\nHost: " + model->authority() +
                                  "\r\nUser-Agent: speech-proxy/1.0\r\nAuthorization: Bearer k1\r\n"
                                  "Accept-Encoding: gzip\r\n\r\n");

  const recorded_request& speech = seen[1];
  EXPECT_EQ(speech.method + " " + speech.target, "POST /v1/audio/speech");
  EXPECT_EQ(speech.header("Authorization"), "Bearer k1");
  const std::string type = speech.header("Content-Type").value_or("");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/form-data; boundary=([0-9a-f]{60})"))) << type;
  const std::string boundary = m[1];
  EXPECT_FALSE(speech.chunked);
  EXPECT_EQ(speech.header("Content-Length"), std::to_string(speech.body.size()));

  const std::string speaker = readFile(SPEECH_SPEAKER_FILE);
  ASSERT_EQ(speaker.size(), 3625u);
  // Text parts in name order, numbers in their general form, then the speaker file.
  const std::string beforeSpeaker =
      textPart(boundary, "input", "你好") + textPart(boundary, "speed", "1e+06") +
      textPart(boundary, "voice", "dynamic") + "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"voice_clone_pt\"; filename=\"speaker.pt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string afterSpeaker = "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(speech.body.substr(0, beforeSpeaker.size()), beforeSpeaker);
  ASSERT_EQ(speech.body.size(), beforeSpeaker.size() + speaker.size() + afterSpeaker.size());
  EXPECT_TRUE(speech.body.compare(beforeSpeaker.size(), speaker.size(), speaker) == 0) << "speaker bytes differ";
  EXPECT_EQ(speech.body.substr(beforeSpeaker.size() + speaker.size()), afterSpeaker);

  expectAllStages(*service);
}

TEST_F(VoiceListingModel, OtherVoicesGoOutAsSortedJSON) {
  struct case_t {
    std::string name;
    std::string apiKey;
    std::string catalogue;
    std::string browser;
    std::string sent;  // exactly what the model receives
  };
  const case_t cases[] = {
      {"unlisted voice becomes the default, text stays HTML-safe", "k1",
       R"({"voices":["alloy"],"default_voice":"alloy","mode":"clone"})",
       R"({"voice":"nobody","input":"a<b","speed":1.0})", R"({"input":"a\u003cb","speed":1,"voice":"alloy"})"},
      {"cloning needs the mode exactly", "k1",
       R"({"voices":["alloy","dynamic"],"default_voice":"alloy","mode":"Clone"})", R"({"voice":"dynamic","input":"x"})",
       R"({"input":"x","voice":"dynamic"})"},
      {"missing voice gets the default, no key no Authorization", "",
       R"({"voices":["alloy","nova"],"default_voice":"nova"})", R"({"input":"hi"})",
       R"({"input":"hi","voice":"nova"})"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    startModel(c.catalogue, c.apiKey);
    if (HasFatalFailure()) return;
    auto service = startService();
    auto r = say(c.browser, ticket);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 200) << r->body;
    EXPECT_TRUE(r->body == audio) << "audio differs: " << r->body.size() << " bytes";

    auto seen = model->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/audio/voices");
    const recorded_request& speech = seen[1];
    EXPECT_EQ(speech.target, "/v1/audio/speech");
    EXPECT_EQ(speech.body, c.sent);
    EXPECT_EQ(speech.header("Content-Type"), "application/json");
    EXPECT_EQ(speech.header("Content-Length"), std::to_string(c.sent.size()));
    for (const auto& q : seen) {
      if (c.apiKey.empty())
        EXPECT_FALSE(q.header("Authorization")) << q.target;
      else
        EXPECT_EQ(q.header("Authorization"), "Bearer " + c.apiKey) << q.target;
    }
  }
}

// A plain TCP hop in front of a model: what the service sends goes straight on, what the model
// sends is held until the model has been quiet for 100 ms and then written in one send(), so
// every TLS record the model wrote in one go lands in the service's socket at the same moment.
// Connections are served one at a time; every wait also ends when the hop is destroyed.
class coalescingHop {
 public:
  coalescingHop(const std::string& address, std::uint16_t modelPort) : modelPort_(modelPort) {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (stop_ < 0 || listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_, 4) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    address_ = a;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~coalescingHop() {
    if (stop_ >= 0) ::eventfd_write(stop_, 1);
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
    if (stop_ >= 0) ::close(stop_);
  }
  coalescingHop(const coalescingHop&) = delete;
  coalescingHop& operator=(const coalescingHop&) = delete;

  // 0 when the hop could not listen.
  std::uint16_t port() const { return port_; }

 private:
  // Waits for `events` on `fd` up to `timeoutMs` (-1: until stopped): 1 ready, 0 time-out, -1 stopped.
  int wait(int fd, short events, int timeoutMs) const {
    pollfd p[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents) return -1;
      return r == 0 ? 0 : 1;
    }
  }

  bool sendAll(int fd, std::string_view bytes) const {
    while (!bytes.empty()) {
      if (wait(fd, POLLOUT, -1) != 1) return false;
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void run() {
    while (wait(listen_, POLLIN, -1) == 1) {
      int service = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (service < 0) continue;
      int model = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = address_;
      to.sin_port = htons(modelPort_);
      if (model >= 0 && ::connect(model, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) relay(service, model);
      if (model >= 0) ::close(model);
      ::close(service);
    }
  }

  void relay(int service, int model) const {
    std::string held;
    char buf[64 * 1024];
    for (;;) {
      pollfd p[3] = {{service, POLLIN, 0}, {model, POLLIN, 0}, {stop_, POLLIN, 0}};
      int r = ::poll(p, 3, held.empty() ? -1 : 100);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[2].revents) return;
      if (r == 0) {
        if (!sendAll(service, held)) return;
        held.clear();
        continue;
      }
      if (p[0].revents) {
        ssize_t n = ::recv(service, buf, sizeof buf, 0);
        if (n <= 0 || !sendAll(model, std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(model, buf, sizeof buf, 0);
        if (n <= 0) {
          sendAll(service, held);
          return;
        }
        held.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  std::uint16_t modelPort_;
  std::uint16_t port_ = 0;
  sockaddr_in address_{};
  int stop_ = -1;
  int listen_ = -1;
  std::thread thread_;
};

// A model behind https on a private address, its certificate for the IP issued by the test CA.
class HttpsModel : public e2e::BoxTest {
 protected:
  // With `throughHop`, the service reaches the model through a coalescingHop.
  void startModel(request_handler handler, bool throughHop = false) {
    auto o = httpsModelOptions<server_options>("model");
    std::string error;
    hop.reset();
    model = stand_in_server::start(o, std::move(handler), &error);
    ASSERT_TRUE(model) << error;
    std::uint16_t port = model->port();
    if (throughHop) {
      hop = std::make_unique<coalescingHop>(e2e::modelHost, model->port());
      ASSERT_NE(hop->port(), 0) << "the hop cannot listen";
      port = hop->port();
    }
    lookups("demo", "https://" + e2e::modelHost + ":" + std::to_string(port) + "/v1", "k1");
  }

  std::unique_ptr<stand_in_server> model;
  std::unique_ptr<coalescingHop> hop;
};

// The model writes its whole reply at once and the hop delivers it at once. The reply is a little
// over two full TLS records (16 KiB of plaintext each), so its small last record comes off the
// socket together with the one before it: after that one is read the socket has nothing more to
// report while the last record waits in the TLS layer.
TEST_F(HttpsModel, ReplyInOneWriteIsRelayedWhole) {
  const std::string audio = e2e::randomAudio(2 * 16384 + 100);
  struct case_t {
    std::string name;
    std::string reply;
  };
  const case_t cases[] = {
      {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " +
                             std::to_string(audio.size()) + "\r\n\r\n" + audio},
      {"chunked", "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      chunk(std::string_view(audio).substr(0, 20'000)) + chunk(std::string_view(audio).substr(20'000)) +
                      "0\r\n\r\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = c.reply;
    startModel(
        [reply](const recorded_request&, wire_channel& ch) {
          ch.send(reply);
          return handler_result(scripted{true});
        },
        true);
    if (HasFatalFailure()) return;
    auto service = startService();
    // The whole reply within 10 s: a relay that waits on the socket instead sits there until
    // the connection ends.
    auto r = say(R"({"input":"hi","voice":"a"})", ticket, 10s);
    EXPECT_TRUE(r) << "no complete reply within 10 s\n" << service->log();
    if (!r) continue;
    EXPECT_EQ(r->status(), 200);
    EXPECT_TRUE(r->body == audio) << "audio differs: " << r->body.size() << " bytes";
    ASSERT_EQ(model->requests().size(), 1u);
    EXPECT_EQ(model->requests()[0].target, "/v1/audio/speech");
    EXPECT_EQ(service->log_lines("[SpeechDiag] request=1 stage=audio-received", 1).size(), 1u) << service->log();
  }
}

// A model behind https that speaks HTTP/2: the read-aloud goes out on an HTTP/2 stream and the
// audio, its trailer included, comes back as the model sends it.
TEST_F(HttpsModel, ReadAloudFromAModelThatSpeaksHttp2) {
  const std::string audio = e2e::randomAudio(3 * 4096);
  auto o = httpsModelOptions<h2_options>("model-h2");
  std::string error;
  auto h2model = h2_stand_in::start(
      o,
      [&audio](const h2_request&, h2_stream_writer& w) {
        w.send_headers(200, {{"content-type", "audio/wav"}, {"trailer", "x-model-time"}});
        for (int i = 0; i < 3; ++i) {
          if (!w.send_data(std::string_view(audio).substr(static_cast<std::size_t>(i) * 4096, 4096))) return;
          w.pause(30ms);
        }
        w.send_trailers({{"x-model-time", "90"}});
      },
      &error);
  ASSERT_TRUE(h2model) << error;
  lookups("demo", "https://" + e2e::modelHost + ":" + std::to_string(h2model->port()) + "/v1", "k1");
  auto service = startService();
  auto r = say(R"({"input":"hi","voice":"a"})", ticket);
  ASSERT_TRUE(r) << service->log();
  EXPECT_EQ(r->status(), 200) << r->body;
  EXPECT_EQ(r->header("Content-Type"), "audio/wav");
  EXPECT_TRUE(r->body == audio) << "audio differs: " << r->body.size() << " bytes";
  EXPECT_NE(r->trailers.find("X-Model-Time: 90"), std::string::npos) << r->trailers;
  auto seen = h2model->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/audio/speech");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k1");
  EXPECT_EQ(seen[0].body, R"({"input":"hi","voice":"a"})");
  expectAllStages(*service);
}

// What arrived of a chunked body so far, and whether its last chunk has.
struct chunkedSoFar {
  std::string data;
  bool complete = false;
};

chunkedSoFar decodeChunked(std::string_view body) {
  chunkedSoFar out;
  for (;;) {
    std::size_t nl = body.find("\r\n");
    if (nl == std::string_view::npos) return out;
    std::optional<std::size_t> size = chunk_size(body.substr(0, nl + 2));
    if (!size) {
      ADD_FAILURE() << "bad chunk-size line: " << body.substr(0, nl);
      return out;
    }
    body.remove_prefix(nl + 2);
    if (*size == 0) {
      out.complete = body.starts_with("\r\n");
      return out;
    }
    out.data += body.substr(0, *size);
    if (body.size() < *size + 2) return out;
    body.remove_prefix(*size + 2);
  }
}

TEST_F(HttpsModel, SlowStreamReachesTheBrowserChunkByChunk) {
  constexpr int chunks = 8;
  constexpr std::size_t chunkBytes = 3000;
  const std::string audio = e2e::randomAudio(chunks * chunkBytes);
  // The model holds each chunk back until the browser has the one before (or 3 s have passed),
  // so a chunk the relay keeps shows up as the model having sent more than the browser has.
  struct progress_t {
    std::atomic<int> sent{0};
    std::atomic<int> received{0};
  };
  auto progress = std::make_shared<progress_t>();
  startModel([audio, progress](const recorded_request&, wire_channel& ch) {
    ch.send("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int k = 1; k <= chunks; ++k) {
      progress->sent = k;
      if (!ch.send(chunk(std::string_view(audio).substr((k - 1) * chunkBytes, chunkBytes)))) break;
      auto until = Clock::now() + 3s;
      while (progress->received < k && Clock::now() < until)
        if (!ch.pause(10ms)) return handler_result(scripted{false});
      if (!ch.pause(150ms)) return handler_result(scripted{false});
    }
    ch.send("0\r\n\r\n");
    return handler_result(scripted{true});
  });
  ASSERT_FALSE(HasFatalFailure());
  auto service = startService();

  raw_connection browser("127.0.0.1", 8080, 10s);
  ASSERT_TRUE(browser.send(speechRequest(R"({"input":"hi","voice":"a"})", ticket)));
  std::string raw;
  std::size_t headEnd = std::string::npos;
  auto body = [&] { return std::string_view(raw).substr(headEnd + 4); };
  for (int k = 1; k <= chunks; ++k) {
    const auto until = Clock::now() + 5s;
    for (;;) {
      if (headEnd == std::string::npos) headEnd = raw.find("\r\n\r\n");
      if (headEnd != std::string::npos && decodeChunked(body()).data.size() >= k * chunkBytes) break;
      ASSERT_TRUE(Clock::now() < until) << "the browser has not got chunk " << k << "; it has:\n" << raw.substr(0, 200);
      raw += browser.read_some(100ms);
    }
    if (k == 1) {
      const std::string head = raw.substr(0, headEnd);
      ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
      ASSERT_NE(head.find("\r\nTransfer-Encoding: chunked"), std::string::npos) << head;
    }
    EXPECT_EQ(progress->sent.load(), k) << "chunk " << k << " reached the browser only after the model sent more";
    progress->received = k;
  }
  const auto until = Clock::now() + 5s;
  while (!decodeChunked(body()).complete && Clock::now() < until) raw += browser.read_some(100ms);
  chunkedSoFar got = decodeChunked(body());
  EXPECT_TRUE(got.complete);
  EXPECT_TRUE(got.data == audio) << "audio differs: " << got.data.size() << " bytes";
}

}  // namespace

namespace {

class InterimReplies : public e2e::BoxTest {};

// An interim reply reaches the browser at once, without the model's hop-by-hop headers.
TEST_F(InterimReplies, ArriveWithoutHopByHopHeaders) {
  server_options at;
  at.address = e2e::modelHost;
  std::string error;
  auto model = stand_in_server::start(at, [](const recorded_request&, wire_channel& ch) {
    ch.send("HTTP/1.1 103 Early Hints\r\nConnection: X-Hop, Keep-Alive\r\nKeep-Alive: timeout=5\r\nLink: </a>; rel=preload\r\n"
            "Upgrade: h2c\r\nX-Hop: 1\r\nProxy-Connection: keep-alive\r\n\r\n");
    ch.send("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: 5\r\n\r\naudio");
    return handler_result(scripted{true});
  }, &error);
  ASSERT_TRUE(model) << error;
  lookups("demo", "http://" + model->authority() + "/v1", "");
  auto service = startService();
  raw_connection c("127.0.0.1", 8080, 10s);
  c.send(speechRequest(R"({"input":"hi"})", ticket));
  auto hint = c.read_reply();
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->head, "HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n");
  auto final_reply = c.read_reply();
  ASSERT_TRUE(final_reply);
  EXPECT_EQ(final_reply->status(), 200);
  EXPECT_EQ(final_reply->body, "audio");
}

}  // namespace
