// How a model's reply ends reaches the browser: a body that ends where its framing says is relayed
// whole with its end, and one cut by the model's end of stream, a reset or broken framing is cut
// at the same byte for the browser, whether the ending came with the last bytes (in one segment)
// or after them. The connection the reply came on is never used again.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "tests/e2e/box.hpp"

// A named namespace: the test files are built as one unit.
namespace relay_endings {

using namespace std::chrono_literals;
using namespace testing_support;

// How the model ends its side once the reply's bytes are written.
enum class ending { fin, reset, bad_chunk_line };

struct row {
  const char* name;
  std::string head_framing;  // the framing header lines of the model's head
  std::string wire;          // the body as the model frames it
  ending how;
  std::string audio;         // the audio in it: what the browser must get
  bool whole;                // whether the browser's reply must end as complete
};

const std::string audio = "0123456789";
const std::string chunked = "Transfer-Encoding: chunked\r\n";
const std::string length10 = "Content-Length: 10\r\n";

std::vector<row> rows() {
  return {
      {"length, whole, FIN", length10, audio, ending::fin, audio, true},
      {"length, 3 bytes short, FIN", length10, audio.substr(0, 7), ending::fin, audio.substr(0, 7), false},
      {"length, 3 bytes short, reset", length10, audio.substr(0, 7), ending::reset, audio.substr(0, 7), false},
      {"length, head only, FIN", length10, "", ending::fin, "", false},
      {"chunked, last chunk sent, FIN", chunked, "4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n", ending::fin, audio, true},
      {"chunked, no last chunk, FIN", chunked, "4\r\n0123\r\n6\r\n456789\r\n", ending::fin, audio, false},
      {"chunked, no last chunk, reset", chunked, "4\r\n0123\r\n6\r\n456789\r\n", ending::reset, audio, false},
      {"chunked, the last bytes a bad size line", chunked, "4\r\n0123\r\n6\r\n456789\r\nzz\r\n", ending::bad_chunk_line,
       audio, false},
      {"to the connection's end, FIN", "", audio, ending::fin, audio, true},
      {"to the connection's end, reset", "", audio, ending::reset, audio, false},
  };
}

// What the browser got: the audio decoded from the reply's framing, and whether the reply ended
// as complete (its last chunk, or its whole declared length).
struct browser_view {
  int status = 0;
  std::string audio;
  bool whole = false;
};

browser_view decode(const std::string& raw) {
  browser_view v;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return v;
  v.status = std::stoi(raw.substr(9, 3));
  const std::string head = raw.substr(0, head_end + 2);
  std::string rest = raw.substr(head_end + 4);
  if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
    const std::size_t length = std::stoul(head.substr(at + 16));
    v.audio = rest.substr(0, length);
    v.whole = rest.size() >= length;
    return v;
  }
  for (;;) {
    const auto line_end = rest.find("\r\n");
    if (line_end == std::string::npos) return v;
    const std::size_t size = std::stoul(rest.substr(0, line_end), nullptr, 16);
    if (size == 0) {
      v.whole = rest.compare(line_end + 2, std::string::npos, "\r\n") == 0;
      return v;
    }
    if (rest.size() < line_end + 2 + size + 2) {
      v.audio += rest.substr(line_end + 2, size);
      return v;
    }
    v.audio += rest.substr(line_end + 2, size);
    rest.erase(0, line_end + 2 + size + 2);
  }
}

class RelayEndings : public e2e::BoxTest {
 protected:
  // Answers "row N with" or "row N after" by row N of the table, the ending in the same segment
  // as the last bytes or 50 ms after them; anything else with a whole reply.
  request_handler model_script() {
    return [this](const recorded_request& q, wire_channel& ch) -> handler_result {
      ended_ends ended{endings_done};
      const auto at = q.body.find("row ");
      if (at == std::string::npos) {
        stand_in_reply r;
        r.headers.push_back(header_field{"Content-Type", "audio/wav"});
        r.body = "fine";
        return r;
      }
      const row r = rows()[std::stoul(q.body.substr(at + 4))];
      const bool with = q.body.find(" with") != std::string::npos;
      const std::string bytes =
          "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\n" + r.head_framing + "\r\n" + r.wire;
      if (r.how == ending::bad_chunk_line) {
        // The bad line is itself the last bytes; the service must end the exchange.
        const auto bad = bytes.rfind("zz\r\n");
        ch.send(bytes.substr(0, bad));
        if (!with) ch.pause(50ms);
        ch.send(bytes.substr(bad));
        ch.wait_closed(5s);
        return scripted{};
      }
      if (with && r.how == ending::fin) {
        ch.end_with(bytes);
        return scripted{};
      }
      ch.send(bytes);
      if (!with) ch.pause(50ms);
      if (r.how == ending::reset)
        ch.reset();
      else
        ch.shutdown_write();
      return scripted{};
    };
  }

  // Counts the model's replies whose ending has been sent, however the script returns.
  struct ended_ends {
    std::atomic<std::size_t>& done;
    ~ended_ends() { ++done; }
  };
  std::atomic<std::size_t> endings_done{0};

  // The model has sent the ending of every reply so far: one that comes after a whole body
  // reaches the service while its connection waits in the pool.
  bool model_has_ended(std::size_t replies) {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (endings_done < replies && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    return endings_done >= replies;
  }

  void run_table(const std::string& scheme, stand_in_server& model) {
    endings_done = 0;
    lookups("demo", scheme + "://" + e2e::modelHost + ":" + std::to_string(model.port()) + "/v1", "k1");
    if (HasFatalFailure()) return;
    auto service = startService();
    const auto table = rows();
    for (std::size_t i = 0; i < table.size(); ++i) {
      for (const bool with : {true, false}) {
        SCOPED_TRACE(scheme + ", " + table[i].name + (with ? ", with the last bytes" : ", 50 ms after them"));
        raw_connection browser("127.0.0.1", 8080, 5s);
        const std::string body = std::string(R"({"input":"row )") + std::to_string(i) + (with ? " with" : " after") + "\"}";
        ASSERT_TRUE(browser.send(speechRequest(body, e2e::ticket)));
        // A complete reply leaves the browser's connection open; a cut one closes it. Either
        // way it is all here within the bound, long before the service's own reply limits.
        if (table[i].whole) {
          auto reply = browser.read_reply();
          ASSERT_TRUE(reply) << service->log();
          EXPECT_EQ(reply->status(), 200);
          EXPECT_EQ(reply->body, table[i].audio);
        } else {
          const std::string raw = browser.read_until_close();
          const browser_view seen = decode(raw);
          EXPECT_EQ(seen.status, 200) << raw.substr(0, 200);
          EXPECT_EQ(seen.audio, table[i].audio);
          EXPECT_FALSE(seen.whole) << "a cut reply must not reach the browser as complete";
        }
        const std::size_t used = model.requests().back().connection;
        ASSERT_TRUE(model_has_ended(model.requests().size()));
        // The next exchange does not get the connection that reply came on.
        auto next = say(R"({"input":"next"})", e2e::ticket, 5s);
        ASSERT_TRUE(next) << service->log();
        EXPECT_EQ(next->status(), 200);
        EXPECT_EQ(next->body, "fine");
        EXPECT_NE(model.requests().back().connection, used);
      }
    }
  }
};

TEST_F(RelayEndings, TheBrowserSeesHowTheModelsReplyEnded) {
  {
    server_options plain;
    plain.address = e2e::modelHost;
    std::string error;
    auto model = stand_in_server::start(plain, model_script(), &error);
    ASSERT_TRUE(model) << error;
    run_table("http", *model);
  }
  if (HasFatalFailure()) return;
  auto tls = httpsModelOptions<server_options>("model-tls");
  std::string error;
  auto model = stand_in_server::start(tls, model_script(), &error);
  ASSERT_TRUE(model) << error;
  run_table("https", *model);
}

}  // namespace relay_endings
