// The model server in process on 127.0.0.1, spoken to over raw sockets.
#include "demo/model/model_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demo/model/wav.hpp"
#include "json/value.hpp"
#include "proxy/rebuilt_body.hpp"
#include "proxy/speaker.hpp"
#include "tests/support/http1_wire.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_client.hpp"

namespace {

using namespace std::chrono_literals;
using demo_model::family;
using demo_model::pace;
using testing_support::raw_connection;
using testing_support::raw_reply;

// Spliced unescaped into JSON text by the tests below, so it must hold no quote, backslash or
// control character. The speed and pitch comparisons both speak this same text, which leaves the
// voice or the speed as the only difference.
constexpr const char* sentence = "Hello from the demo box. This sentence takes a few seconds.";

// espeak-ng's state belongs to the process: one engine for every test.
demo_model::engine& sharedEngine() {
  // Built on the first call and kept until the process exits, so it outlasts the servers that
  // refer to it. Jobs left over from one test would still be running in the next, which is why
  // ~liveServer waits for it to go idle.
  static demo_model::engine e;
  return e;
}

// Anything but a complete document gives nullopt, so a reply cut off in the middle fails the
// caller's assertion before any member is read.
std::optional<jsonio::value> parseJson(const std::string& text) {
  jsonio::document_reader<jsonio::value> doc(1 << 20);
  doc.feed(text);
  if (doc.finish() != jsonio::read_status::done) return std::nullopt;
  return std::move(doc.value());
}

// The kind and the text are separate fields, so both have to be set for the value to count as
// text.
jsonio::value textValue(std::string t) {
  jsonio::value v;
  v.type = jsonio::value::kind::text;
  v.text = std::move(t);
  return v;
}

// Copies the bytes instead of casting the pointer, because a position inside a string has no
// promised alignment for 16-bit reads. An odd last byte is dropped: 5 bytes give 2 samples. The
// bytes are taken in host order, which matches WAV's little-endian samples on a little-endian
// machine.
std::vector<std::int16_t> samplesOf(std::string_view bytes) {
  std::vector<std::int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Each sample is widened to int before abs, so -32768 gives 32768 instead of overflowing 16 bits.
// No samples give 0, which fails the loudness checks.
int peak(const std::vector<std::int16_t>& s) {
  int p = 0;
  for (auto v : s) p = std::max(p, std::abs(static_cast<int>(v)));
  return p;
}

// The median fundamental frequency (Hz) of the voiced stretches: per frame, the lag between
// 2.5 ms and 16 ms where the signal best matches itself.
double medianPitchHz(const std::vector<std::int16_t>& s) {
  // Integer division makes the lags 55 to 367 samples, so the pitches that can be found run from
  // about 60 to 401 Hz. A frame of 1,024 samples lasts about 46 ms and therefore holds more than
  // two periods of even the lowest pitch.
  constexpr std::size_t frame = 1024, hop = 512, minLag = 22050 / 400, maxLag = 22050 / 60;
  std::vector<double> found;
  // The comparison reads up to s[at + 1023 + 367], so the loop needs 1,391 samples from `at`
  // onwards. A shorter recording yields no frame, and the result is 0.
  for (std::size_t at = 0; at + frame + maxLag <= s.size(); at += hop) {
    double energy = 0;
    for (std::size_t i = 0; i < frame; ++i) energy += double(s[at + i]) * s[at + i];
    // Compares the mean square with 1000 squared, so a frame counts only when its RMS amplitude is
    // at least 1,000.
    if (energy / frame < 1000.0 * 1000.0) continue;  // quiet: no voice to measure
    double best = 0;
    std::size_t bestLag = 0;
    for (std::size_t lag = minLag; lag <= maxLag; ++lag) {
      double cross = 0, shifted = 0;
      for (std::size_t i = 0; i < frame; ++i) {
        cross += double(s[at + i]) * s[at + i + lag];
        shifted += double(s[at + i + lag]) * s[at + i + lag];
      }
      // Dividing by the root of both energies takes loudness out of the score: a perfect repeat
      // scores about 1 whether it is loud or soft. The + 1 keeps the divisor above zero when the
      // shifted stretch is silent.
      const double score = cross / std::sqrt(energy * shifted + 1);
      // The strict comparison keeps the shortest lag on a tie. A signal repeating every 100
      // samples also matches itself at 200 and 300, and taking one of those would report a half or
      // a third of the true pitch.
      if (score > best) best = score, bestLag = lag;
    }
    // Frames that barely repeat, such as hissing consonants, are left out. A score above 0.6 also
    // means bestLag has been set, so the division is never by zero. A lag of 100 samples gives
    // 220.5 Hz.
    if (best > 0.6) found.push_back(22050.0 / static_cast<double>(bestLag));
  }
  // Zero means that no voiced frame was found, so callers have to rule it out before comparing
  // pitches.
  if (found.empty()) return 0;
  std::sort(found.begin(), found.end());
  // The median keeps a few frames measured an octave off from moving the result. With an even
  // count it is the upper of the two middle values: index 2 of 4.
  return found[found.size() / 2];
}

// One server on its own event loop thread; gone when the test ends or the next one starts.
struct liveServer {
  // The handler must exist before start(), which receives a reference to it.
  liveServer(family kind, pace speed) {
    demo_model::serverOptions options;
    options.kind = kind;
    options.speed = speed;
    handler = std::make_unique<demo_model::modelServer>(sharedEngine(), options);
    server.start(*handler);
  }
  // The order matters: first the engine runs out of jobs, then the loop they post to stops, and
  // only then are the members destroyed. If the wait times out the test is marked failed, but the
  // shutdown still goes on.
  ~liveServer() {
    // No job may still hand audio to this event loop once it is gone.
    EXPECT_TRUE(sharedEngine().waitIdle(10s));
    server.stop();
  }
  // Members are destroyed in reverse order of declaration, so keeping this above `server` is what
  // makes the handler go last.
  std::unique_ptr<demo_model::modelServer> handler;  // outlives the event loop's coroutines
  testing_support::loopback_server server;
};

// A test calls start() first to pick the family and the pace, then talks to the port through
// exchange(), speak() or a raw_connection of its own. Realtime pace is asked for only where timing
// is what the test measures.
class ModelServer : public ::testing::Test {
 protected:
  void start(family kind, pace speed = pace::fast) {
    ASSERT_TRUE(sharedEngine().ready());
    // The old server is torn down before the new one is built. Assigning straight over it would
    // construct the second while the first was still running, with both using the shared engine.
    // Tests that loop over families call start() more than once and depend on this.
    server.reset();
    server = std::make_unique<liveServer>(kind, speed);
    ASSERT_TRUE(server->server.listening()) << server->server.error();
    port = server->server.port();
  }
  void TearDown() override { server.reset(); }

  // Content-Length counts the bytes of the body, so binary form data with zero bytes in it goes
  // through whole. It is also written for an empty body, as 0.
  std::string requestText(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& type = "application/json") {
    return method + " " + path + " HTTP/1.1\r\nHost: model\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::optional<raw_reply> exchange(const std::string& method, const std::string& path, const std::string& body = "",
                                    const std::string& type = "application/json") {
    // Each call opens its own connection, so a test can use this while another connection is still
    // in the middle of a reply.
    raw_connection c("127.0.0.1", port, 20s);
    c.send(requestText(method, path, body, type));
    return c.read_reply();
  }
  std::optional<raw_reply> speak(const std::string& json) { return exchange("POST", "/v1/audio/speech", json); }

  std::unique_ptr<liveServer> server;
  std::uint16_t port = 0;
};

TEST_F(ModelServer, VoiceListForEachFamily) {
  struct row {
    family kind;
    const char* mode;
    bool clones;
  };
  // The mode also serves as the trace label. `clones` says whether the "dynamic" voice must be
  // listed for the family.
  for (const row& want : {row{family::plain, "", false}, row{family::qwen3tts, "clone", true}}) {
    SCOPED_TRACE(want.mode);
    start(want.kind);
    auto r = exchange("GET", "/v1/audio/voices");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    auto doc = parseJson(r->body);
    ASSERT_TRUE(doc && doc->is_object()) << r->body;
    EXPECT_EQ(doc->members["default_voice"].text, "en");
    // The kind is checked apart from the text, since the text field alone does not show that the
    // member really is a text value.
    EXPECT_EQ(doc->members["mode"].type, jsonio::value::kind::text);
    EXPECT_EQ(doc->members["mode"].text, want.mode);
    std::vector<std::string> voices;
    for (const auto& v : doc->members["voices"].items) voices.push_back(v.text);
    ASSERT_GE(voices.size(), 4u);
    EXPECT_EQ(voices.front(), "en");
    // An exact count catches a clone voice listed twice as well as one that is missing or should
    // not be there.
    EXPECT_EQ(std::count(voices.begin(), voices.end(), "dynamic"), want.clones ? 1 : 0);
    // Every voice listed, but the clone, is one the engine speaks.
    for (const auto& v : voices) {
      // This voice needs a speaker sent along in a form; a plain JSON request naming it is refused
      // with 400, as RefusalsAreJsonWithTheirStatus checks.
      if (v == "dynamic") continue;
      auto spoken = speak(R"({"input":"Yes.","voice":")" + v + R"("})");
      ASSERT_TRUE(spoken);
      EXPECT_EQ(spoken->status(), 200) << v << ": " << spoken->body;
    }
  }
}

TEST_F(ModelServer, PacedWavArrivesWhileTheReplyIsStillOpen) {
  start(family::plain, pace::realtime);
  raw_connection c("127.0.0.1", port, 20s);
  c.send(requestText("POST", "/v1/audio/speech", R"({"input":"Hello from the demo box, speaking now."})"));

  // Read until the head, the WAV header and some samples are in.
  std::string wire;
  std::size_t headEnd = std::string::npos;
  std::string body;
  bool ended = false;
  // One deadline covers both reading loops: 10 seconds until the first samples, and 20 seconds
  // from this point until the end of the reply.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    wire += c.read_some(200ms);
    // A read can end anywhere, even inside the blank line or a chunk size, so the search and the
    // dechunking start again from the beginning of `wire` each time.
    headEnd = wire.find("\r\n\r\n");
    if (headEnd == std::string::npos) continue;
    auto decoded = testing_support::dechunk(std::string_view(wire).substr(headEnd + 4));
    body = std::move(decoded.data);
    ended = decoded.ended;
    // 44 header bytes and 500 samples, about 23 ms of sound, are enough to show that audio has
    // begun to arrive.
    if (body.size() >= 44 + 1000 || ended) break;
  }
  ASSERT_NE(headEnd, std::string::npos) << wire;
  const std::string head = wire.substr(0, headEnd + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_NE(head.find("Content-Type: audio/wav\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  ASSERT_GE(body.size(), 44u + 1000);
  const auto firstSamples = std::chrono::steady_clock::now();
  // Pacing spreads two seconds of audio over two seconds: the first samples are here, the end is not.
  EXPECT_FALSE(ended) << "the whole reply arrived before its first samples were read";

  while (!ended && std::chrono::steady_clock::now() < deadline + 10s) {
    wire += c.read_some(500ms);
    auto decoded = testing_support::dechunk(std::string_view(wire).substr(headEnd + 4));
    body = std::move(decoded.data);
    ended = decoded.ended;
  }
  ASSERT_TRUE(ended);
  // Measured from the moment the first samples had been read, so the time the engine needs to get
  // started does not count as pacing.
  const auto streamed = std::chrono::steady_clock::now() - firstSamples;
  EXPECT_EQ(body.substr(0, 44), demo_model::streamingWavHeader(22050));
  const auto samples = samplesOf(std::string_view(body).substr(44));
  // A lower bound only, which a loaded machine can only make longer: audio sent no faster than
  // it plays takes at least half its length to arrive after its first samples did.
  const auto audio = std::chrono::duration<double>(static_cast<double>(samples.size()) / 22050);
  // With 44,100 samples, two seconds of audio, the rest must take at least one second. Half the
  // length leaves room for the audio that had already arrived when the clock was started.
  EXPECT_GE(streamed, audio / 2) << "the audio was not paced";
  EXPECT_GT(samples.size(), 22050u) << "more than a second of speech";
  EXPECT_LT(samples.size(), 22050u * 8);
  EXPECT_GT(peak(samples), 3000) << "speech, not silence";
}

TEST_F(ModelServer, APacedStreamHoldsUpNoOtherRequest) {
  start(family::plain, pace::realtime);
  raw_connection longer("127.0.0.1", port, 20s);
  longer.send(requestText("POST", "/v1/audio/speech",
                          R"({"input":"A long paragraph keeps this reply open for many seconds, because the server )"
                          R"(sends its audio no faster than it would be played, one piece after another, )"
                          R"(until the very last word of it has gone out."})"));
  // Waits only for the head of the long reply. That proves the server has begun to answer it
  // before the short request goes out.
  std::string first;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (first.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    first += longer.read_some(200ms);
  ASSERT_NE(first.find("\r\n\r\n"), std::string::npos);

  // A short request meanwhile gets all of its reply while the long one is still streaming.
  auto r = speak(R"({"input":"Yes.","response_format":"pcm"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  EXPECT_GT(r->body.size(), 1000u);
  // Takes in whatever came while the short request was being served. Without this read the check
  // below would see only bytes from before that request and could not notice that the long reply
  // had finished.
  first += longer.read_some(0ms);
  EXPECT_FALSE(testing_support::dechunk(first.substr(first.find("\r\n\r\n") + 4)).ended)
      << "the long reply was over first";
}

TEST_F(ModelServer, PcmAndSpeed) {
  start(family::plain);
  auto normal = speak(std::string(R"({"input":")") + sentence + R"(","response_format":"pcm"})");
  auto quick = speak(std::string(R"({"input":")") + sentence + R"(","response_format":"pcm","speed":2})");
  ASSERT_TRUE(normal && quick);
  ASSERT_EQ(normal->status(), 200) << normal->body;
  ASSERT_EQ(quick->status(), 200) << quick->body;
  EXPECT_EQ(normal->header("Content-Type"), "audio/pcm");
  EXPECT_EQ(normal->header("X-Sample-Rate"), "22050");
  EXPECT_EQ(normal->header("Transfer-Encoding"), "chunked");
  // Samples are 16 bits wide, so however the stream was cut into chunks, the whole body must hold
  // an even number of bytes.
  EXPECT_EQ(normal->body.size() % 2, 0u);
  EXPECT_NE(normal->body.substr(0, 4), "RIFF") << "raw samples, no container";
  EXPECT_GT(peak(samplesOf(normal->body)), 3000);
  // In whole numbers this says that quick is shorter than two thirds of normal. For 120,000 bytes
  // at normal speed the limit is 80,000, while exactly half would be 60,000, which leaves room for
  // variation between runs.
  EXPECT_LT(quick->body.size() * 3, normal->body.size() * 2) << "twice the speed, clearly shorter";
}

TEST_F(ModelServer, CloneFormFromTheRelaySpeaksWithTheSpeakersPitch) {
  start(family::qwen3tts);
  jsonio::value payload;
  payload.type = jsonio::value::kind::object;
  payload.members["input"] = textValue(sentence);
  payload.members["voice"] = textValue("dynamic");
  payload.members["response_format"] = textValue("pcm");
  jsonio::value speed;
  speed.type = jsonio::value::kind::number;
  speed.number = 1;
  payload.members["speed"] = speed;

  // The form is built by the relay's own code, so the test fails if the relay's writer and the
  // model server's reader stop agreeing on field names or layout.
  auto form = relay::cloneForm(payload, "b0undary0123", relay::defaultSpeaker());
  auto cloned = exchange("POST", "/v1/audio/speech", form.bytes, form.contentType);
  ASSERT_TRUE(cloned);
  ASSERT_EQ(cloned->status(), 200) << cloned->body;
  EXPECT_EQ(cloned->header("Content-Type"), "audio/pcm");
  EXPECT_GT(peak(samplesOf(cloned->body)), 3000);
  // The same sentence with no voice named, so the default voice is the yardstick for the clone's
  // pitch.
  auto plain = speak(std::string(R"({"input":")") + sentence + R"(","response_format":"pcm"})");
  ASSERT_TRUE(plain);
  // The built-in speaker's embedding gives a pitch well below the default voice's.
  const double clonePitch = medianPitchHz(samplesOf(cloned->body)), plainPitch = medianPitchHz(samplesOf(plain->body));
  // medianPitchHz returns 0 when it finds no voice, and 0 would pass the "lower than" check below
  // without proving anything.
  EXPECT_GT(clonePitch, 0);
  // If the default voice measured 120 Hz, the clone would have to stay below 108 Hz.
  EXPECT_LT(clonePitch, plainPitch * 0.9) << clonePitch << " Hz against " << plainPitch << " Hz";

  // The same form with one byte of the tensor changed fails its CRC.
  std::string broken(relay::defaultSpeaker());
  // The first match of the name lies in the zip's local header, with the tensor's 2,048 bytes
  // after it. The name takes 14 bytes, so 300 bytes on is inside the data as long as the header's
  // extra field is no longer than 286 bytes.
  broken[broken.find("archive/data/0") + 300] ^= 0x40;
  auto bad = relay::cloneForm(payload, "b0undary0123", broken);
  auto refused = exchange("POST", "/v1/audio/speech", bad.bytes, bad.contentType);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 400);
  auto doc = parseJson(refused->body);
  ASSERT_TRUE(doc && doc->is_object()) << refused->body;
  // The message must name the form field at fault, not just report that the request was bad.
  EXPECT_NE(doc->members["error"].text.find("voice_clone_pt"), std::string::npos) << refused->body;
}

TEST_F(ModelServer, RefusalsAreJsonWithTheirStatus) {
  // Both forms are well formed and closed. The first is refused by the plain family for being a
  // form at all; the second asks for the clone voice but carries no speaker file.
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"input\"\r\n\r\nhi\r\n--b--\r\n";
  const std::string noFile =
      "--b\r\nContent-Disposition: form-data; name=\"input\"\r\n\r\nhi\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"voice\"\r\n\r\ndynamic\r\n--b--\r\n";
  struct refusal {
    const char* what;
    family kind;
    std::string method, path, body, type;
    int status;
  };
  const std::string json = "application/json", multipart = "multipart/form-data; boundary=b";
  // `what` labels a failing row. In "form never closed", cutting 8 bytes removes the 7 of the
  // closing boundary line and the line feed before it, so the last part has no end.
  const refusal cases[] = {
      {"malformed JSON", family::plain, "POST", "/v1/audio/speech", R"({"input":"hi")", json, 400},
      {"not an object", family::plain, "POST", "/v1/audio/speech", R"(["hi"])", json, 400},
      {"empty body", family::plain, "POST", "/v1/audio/speech", "", json, 400},
      {"no input", family::plain, "POST", "/v1/audio/speech", R"({"voice":"en"})", json, 400},
      {"input not text", family::plain, "POST", "/v1/audio/speech", R"({"input":5})", json, 400},
      {"blank input", family::plain, "POST", "/v1/audio/speech", R"({"input":" \n "})", json, 400},
      {"unknown voice", family::plain, "POST", "/v1/audio/speech", R"({"input":"hi","voice":"xx-nowhere"})", json, 400},
      {"clone voice on plain", family::plain, "POST", "/v1/audio/speech", R"({"input":"hi","voice":"dynamic"})", json, 400},
      {"clone voice without form", family::qwen3tts, "POST", "/v1/audio/speech", R"({"input":"hi","voice":"dynamic"})", json, 400},
      {"speed too high", family::plain, "POST", "/v1/audio/speech", R"({"input":"hi","speed":4.5})", json, 400},
      {"speed too low", family::plain, "POST", "/v1/audio/speech", R"({"input":"hi","speed":0.2})", json, 400},
      {"speed not a number", family::plain, "POST", "/v1/audio/speech", R"({"input":"hi","speed":"1"})", json, 400},
      {"unknown format", family::plain, "POST", "/v1/audio/speech", R"({"input":"hi","response_format":"mp3"})", json, 400},
      {"form on plain", family::plain, "POST", "/v1/audio/speech", form, multipart, 400},
      {"form without speaker", family::qwen3tts, "POST", "/v1/audio/speech", noFile, multipart, 400},
      {"form never closed", family::qwen3tts, "POST", "/v1/audio/speech", noFile.substr(0, noFile.size() - 8), multipart, 400},
      {"unknown path", family::plain, "GET", "/v1/audio/other", "", json, 404},
      {"voices by POST", family::plain, "POST", "/v1/audio/voices", "{}", json, 405},
      {"speech by GET", family::plain, "GET", "/v1/audio/speech", "", json, 405},
  };
  // Going through the table once per family needs two server starts instead of one for every row.
  for (family kind : {family::plain, family::qwen3tts}) {
    start(kind);
    for (const auto& c : cases) {
      if (c.kind != kind) continue;
      SCOPED_TRACE(c.what);
      auto r = exchange(c.method, c.path, c.body, c.type);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status(), c.status) << r->body;
      EXPECT_EQ(r->header("Content-Type"), "application/json");
      auto doc = parseJson(r->body);
      ASSERT_TRUE(doc && doc->is_object()) << r->body;
      EXPECT_EQ(doc->members["error"].type, jsonio::value::kind::text) << r->body;
      EXPECT_FALSE(doc->members["error"].text.empty());
    }
  }
}

// Covers both ways a body can be too large: declared in Content-Length, where the head alone
// settles it, and chunked, where the size shows only as the bytes are counted.
TEST_F(ModelServer, OversizedBodyIsRefusedBeforeItIsRead) {
  start(family::plain);
  raw_connection c("127.0.0.1", port, 10s);
  // Only the head is sent: a declared length over the limit is refused at once.
  c.send("POST /v1/audio/speech HTTP/1.1\r\nHost: model\r\nContent-Type: application/json\r\n"
         "Content-Length: 2000000\r\n\r\n{\"input\":\"");
  // The client never sends the rest of the declared 2,000,000 bytes, so a server that waited for
  // the body would leave this read without a reply.
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 413);
  EXPECT_NE(r->body.find("\"error\""), std::string::npos) << r->body;

  // A chunked body that grows past the limit is cut off the same way.
  raw_connection chunked("127.0.0.1", port, 10s);
  // 64 * 1024 is 65,536, or 10000 in hexadecimal, the chunk size written in front of each piece
  // below. The two must change together.
  std::string piece(64 * 1024, 'a');
  std::string wire = "POST /v1/audio/speech HTTP/1.1\r\nHost: model\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 17 pieces make 1,114,112 bytes, one piece more than 1 MiB. The server's limit has to stay
  // below that total for this test to mean anything.
  for (int i = 0; i < 17; ++i) wire += "10000\r\n" + piece + "\r\n";
  chunked.send(wire + "0\r\n\r\n");
  auto r2 = chunked.read_reply();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status(), 413);
}

}  // namespace
