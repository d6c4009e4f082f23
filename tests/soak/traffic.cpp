#include "tests/soak/traffic.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include "tests/support/http1_wire.hpp"

namespace soak {

namespace {

using testing_support::handler_result;
using testing_support::header_field;
using testing_support::recorded_request;
using testing_support::reply_reader;
using testing_support::scripted;
using testing_support::stand_in_reply;
using testing_support::wire_channel;

struct scenario_info {
  const char* name;
  int weight;
};
// Indexed by the value of `scenario`, so the rows must keep the order of that enum. The weights
// add up to 14, so a read-aloud is drawn 4 times in 14.
constexpr std::array<scenario_info, scenario_count> scenarios{{
    {"read-aloud", 4},
    {"model-gone-before-head", 1},
    {"model-gone-mid-body", 2},
    {"browser-gone-mid-stream", 1},
    {"browser-gone-mid-upload", 1},
    {"lookup-garbage", 1},
    {"lookup-reset", 1},
    {"lookup-slow", 1},
    {"voice-list-read-aloud", 1},
    {"voice-list-reset", 1},
}};

constexpr std::size_t upload_length = 1000;  // declared by a browser that leaves mid-upload
// With pieces of 4096 bytes and gaps of 10 ms, that is 655360 bytes over at least 1.6 s. The
// product must stay below the size of audio_pool().
constexpr std::size_t departure_pieces = 160;  // a stream the browser leaves lasts this many gaps
// These messages are compared byte for byte with the service's replies, so a change of wording
// there has to be repeated here and in make_plan().
const std::string model_error = "Tirrel无法连接所选Kovra的语音合成模型";
const std::string voice_list_error = "无法读取语音合成模型支持的音色";
const std::string catalogue = R"({"voices":["alloy","nova"],"default_voice":"alloy"})";
// "nobody" is missing from `catalogue` on purpose: it exercises the fallback to the default voice.
const char* const voices[] = {"alloy", "nova", "nobody"};
// Plain letters only, because make_plan() pastes them into JSON without escaping.
const char* const words[] = {"river", "lamp", "quiet", "north", "seven", "paper", "stone", "window", "morning", "blue"};

// Malformed bodies the lookups may answer with; none is a JSON value followed by anything.
const char* const settings_garbage[] = {
    R"({"config":)",
    "not json at all",
    R"([{"config":{"ttsEngine":{"packageId":"cloud.ondrel.kovra.demo","deploymentId":"d1"}}})",
    R"([{"config"::{}}])",
    "\x01\xff\xfe garbage",
};
const char* const deployments_garbage[] = {
    R"([{"id":"d1","status":"succeeded","apiUrl":)",
    "<html>bad gateway</html>",
    R"([{"id":"d1" "status":"succeeded"}])",
    "\x01\xff\xfe garbage",
};

// The final newline is part of the expected body and counts in the comparison.
std::string error_body(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

stand_in_reply json_reply(int status, std::string body) {
  stand_in_reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back(header_field{"Content-Type", "application/json"});
  return r;
}

// The whole rest must be a number: with prefix "u", "u17" gives 17, while "u17x" and "u" give
// nullopt.
std::optional<std::uint64_t> id_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// The package named here decides which host the service asks for deployments; answer_lookup()
// checks that host against the plan.
std::string settings_of(const plan& p) {
  return R"([{"config":{"ttsEngine":{"packageId":"cloud.ondrel.kovra.)" + p.package + R"(","deploymentId":"d1"}}}])";
}

std::string deployments_of(const plan& p, std::uint16_t model_port) {
  return R"([{"id":"d1","status":"succeeded","apiUrl":"http://)" + model_host + ":" + std::to_string(model_port) +
         R"(/v1","apiKey":"k)" + std::to_string(p.id) + R"("}])";
}

// A 64-bit size needs at most 16 hex digits. to_chars writes no terminator, so the length comes
// from `r.ptr`.
std::string hex(std::size_t n) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, r.ptr);
}

std::string describe(const plan& p) {
  return "request id " + std::to_string(p.id) + " (" + name_of(p.kind) + ", package " + p.package + ")";
}

}  // namespace

const char* name_of(scenario s) { return scenarios[static_cast<std::size_t>(s)].name; }

scenario pick_scenario(std::mt19937_64& rng) {
  std::vector<int> weights;
  for (const auto& s : scenarios) weights.push_back(s.weight);
  std::discrete_distribution<std::size_t> d(weights.begin(), weights.end());
  return static_cast<scenario>(d(rng));
}

// One fixed megabyte of noise, built on first use and only read afterwards, so threads can share
// it. Plans hold an offset and a size instead of their own audio.
std::string_view audio_pool() {
  static const std::string pool = [] {
    std::mt19937 gen(20240917);
    std::string out(1 << 20, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
  }();
  return pool;
}

// Draws the common values first, then lets the scenario override them. Every draw advances `rng`,
// so adding or reordering one changes all later plans made from the same seed.
plan make_plan(std::mt19937_64& rng, std::uint64_t id, scenario kind) {
  auto chance = [&](double x) { return std::bernoulli_distribution(x)(rng); };
  auto between = [&](std::size_t a, std::size_t b) { return std::uniform_int_distribution<std::size_t>(a, b)(rng); };
  auto ms = [&](std::size_t a, std::size_t b) { return std::chrono::milliseconds(between(a, b)); };

  plan p;
  p.id = id;
  p.kind = kind;
  std::string text = "soak " + std::to_string(id);
  for (std::size_t n = between(1, 30); n > 0; --n) text += std::string(" ") + words[between(0, std::size(words) - 1)];
  std::string voice = voices[between(0, std::size(voices) - 1)];
  p.browser_body = R"({"input":")" + text + R"(","voice":")" + voice + R"("})";
  p.model_body = p.browser_body;
  // One plan in ten gets tiny audio, and zero bytes is a legal size, so an empty body is covered
  // too.
  p.audio_size = chance(0.1) ? between(0, 64) : between(1024, 300 * 1024);
  p.chunked = chance(0.6);
  p.piece = chance(0.5) ? 4096 : between(512, 32 * 1024);
  if (chance(0.3)) p.gap = ms(1, 3);
  p.split_upload = chance(0.3);
  p.upload_gap = ms(1, 20);
  p.may_reuse = chance(0.6);

  switch (kind) {
    case scenario::read_aloud: break;
    case scenario::model_gone_before_head:
      p.reset = chance(0.5);
      p.outcome = expect::refusal;
      p.status = 502;
      p.error = error_body(model_error);
      break;
    case scenario::model_gone_mid_body: {
      p.reset = chance(0.5);
      // Drawn again because the common draw may give 0 or 1 byte, which leaves no valid range for
      // a cut inside the audio.
      p.audio_size = between(1024, 300 * 1024);
      double r = std::uniform_real_distribution<double>(0, 1)(rng);
      if (r < 0.2) {
        p.cut_at = 0;  // the head alone
      } else if (r < 0.35 && p.chunked) {
        // Needs chunked framing: under Content-Length, a reply with all its bytes would be
        // complete, not cut.
        p.cut_at = p.audio_size;  // every byte of audio, but never the last chunk
      } else {
        p.cut_at = between(1, p.audio_size - 1);
        // Rounds down to a whole number of pieces: 10000 with pieces of 4096 becomes 8192. A cut
        // inside the first piece becomes 0, the head alone.
        if (chance(0.3)) p.cut_at -= p.cut_at % p.piece;  // on a piece boundary
      }
      p.outcome = expect::cut;
      break;
    }
    case scenario::browser_gone_mid_stream:
      p.piece = 4096;
      p.gap = 10ms;
      p.audio_size = departure_pieces * p.piece;
      // At most 65536 bytes, 16 of the stream's 160 pieces, so most of the stream is still unsent
      // when the browser leaves.
      p.depart_after = between(1, 64 * 1024);
      p.outcome = expect::departed;
      break;
    case scenario::browser_gone_mid_upload:
      if (chance(0.3)) p.package = "qwen3tts";
      // At most 999 of the 1000 declared bytes, so the upload is never whole.
      p.upload_sent = between(0, upload_length - 1);
      p.linger = ms(0, 100);
      p.outcome = expect::departed;
      break;
    case scenario::lookup_garbage:
      p.which = chance(0.5) ? lookup::settings : lookup::deployments;
      // The index is drawn from the size of the array that answer_lookup() will use it on; the two
      // choices must agree.
      p.garbage = p.which == lookup::settings ? between(0, std::size(settings_garbage) - 1)
                                               : between(0, std::size(deployments_garbage) - 1);
      p.outcome = expect::refusal;
      p.status = 502;
      p.error = error_body(p.which == lookup::settings ? "音频插件设置格式错误" : "语音合成模型部署信息格式错误");
      break;
    case scenario::lookup_reset:
      p.which = chance(0.5) ? lookup::settings : lookup::deployments;
      p.after_head = chance(0.5);
      p.outcome = expect::refusal;
      p.status = 502;
      // A reply cut after its head cannot be read as JSON; one reset before it never arrived.
      if (p.which == lookup::settings)
        p.error = error_body(p.after_head ? "音频插件设置格式错误" : "无法读取音频插件设置");
      else
        p.error = error_body(p.after_head ? "语音合成模型部署信息格式错误" : "无法读取语音合成模型部署信息");
      break;
    case scenario::lookup_slow:
      p.settings_delay = chance(0.5) ? ms(100, 700) : 0ms;
      // When the settings are not delayed, the deployments are, so at least one of the lookups is
      // slow.
      p.deployments_delay = p.settings_delay == 0ms || chance(0.5) ? ms(100, 700) : 0ms;
      break;
    case scenario::voice_list_read_aloud:
      p.package = "qwen3tts";
      // Rebuilt as sorted compact JSON; a voice the model does not list becomes its default.
      p.model_body = R"({"input":")" + text + R"(","voice":")" + (voice == "nobody" ? "alloy" : voice) + R"("})";
      break;
    case scenario::voice_list_reset:
      p.package = "qwen3tts";
      p.outcome = expect::refusal;
      p.status = 502;
      p.error = error_body(voice_list_error);
      break;
  }
  // Must come after the switch, which may change `audio_size`; the slice has to end inside the
  // pool.
  p.audio_offset = between(0, audio_pool().size() - p.audio_size);
  return p;
}

void plan_book::add(const plan& p) {
  std::lock_guard lock(m_);
  plans_[p.id] = p;
}

// Returns a copy, so a handler can stream for seconds without holding the lock or depending on
// later changes to the map.
std::optional<plan> plan_book::find(std::uint64_t id) const {
  std::lock_guard lock(m_);
  auto it = plans_.find(id);
  if (it == plans_.end()) return std::nullopt;
  return it->second;
}

void findings::add(std::string what) {
  std::lock_guard lock(m_);
  ++count_;
  // Everything is counted but only the first 40 texts are kept, so a failure that repeats on each
  // request cannot fill memory.
  if (first_.size() < 40) first_.push_back(std::move(what));
}

std::size_t findings::count() const {
  std::lock_guard lock(m_);
  return count_;
}

std::vector<std::string> findings::first() const {
  std::lock_guard lock(m_);
  return first_;
}

// ---- the stand-ins ------------------------------------------------------------------------

handler_result answer_lookup(const recorded_request& q, wire_channel& ch, const plan_book& book,
                             std::uint16_t model_port, findings& problems) {
  // The service reaches its lookups through an HTTP proxy, so the targets here are absolute URLs.
  // The settings lookup carries the id in its query, the deployments lookup in the ticket header.
  const std::string settings_prefix = "http://config-db.lumasong.ondrel.internal/";
  std::optional<std::uint64_t> id;
  lookup which;
  std::string host;
  if (q.target.starts_with(settings_prefix)) {
    which = lookup::settings;
    auto at = q.target.find("X_ZKTAPI_UID=");
    if (at != std::string::npos) {
      // 13 is the length of "X_ZKTAPI_UID=". The value runs to the next '&' or, without one, to
      // the end of the target.
      std::string_view uid = std::string_view(q.target).substr(at + 13);
      id = id_after(uid.substr(0, uid.find('&')), "u");
    }
  } else if (q.target.starts_with("http://kovra-") && q.target.ends_with(".apps.ondrel.internal/api/v1/deployments")) {
    which = lookup::deployments;
    host = q.target.substr(7, q.target.find('/', 7) - 7);
    if (auto ticket = q.header("X-Vq-User-Ticket")) id = id_after(*ticket, "t");
  } else {
    problems.add("unexpected lookup: " + q.method + " " + q.target);
    return json_reply(404, "{}");
  }
  // An unreadable id and an id without a plan end alike, in a finding and a 404.
  std::optional<plan> p = id ? book.find(*id) : std::nullopt;
  if (!p) {
    problems.add("lookup for no known request: " + q.raw_head.substr(0, q.raw_head.find("\r\n")));
    return json_reply(404, "{}");
  }
  if (which == lookup::deployments && host != "kovra-" + p->package + ".apps.ondrel.internal")
    problems.add(describe(*p) + ": deployment list asked of " + host);

  auto delay = which == lookup::settings ? p->settings_delay : p->deployments_delay;
  if (delay > 0ms && !ch.pause(delay)) return scripted{};
  std::string good = which == lookup::settings ? settings_of(*p) : deployments_of(*p, model_port);
  // Both tests are needed: the scenario must be one that breaks a lookup, and this must be the
  // lookup it breaks. The other one is answered properly, so the service gets as far as the fault.
  bool at_fault = p->which == which && (p->kind == scenario::lookup_garbage || p->kind == scenario::lookup_reset);
  if (!at_fault) return json_reply(200, good);
  if (p->kind == scenario::lookup_garbage)
    return json_reply(200, which == lookup::settings ? settings_garbage[p->garbage] : deployments_garbage[p->garbage]);
  if (p->after_head) {
    // The head and the start of a body that never becomes a whole JSON value.
    ch.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(good.size()) +
            "\r\n\r\n" + good.substr(0, 12));
    // A reset can discard data the receiver has not read yet. The pause gives the service time to
    // take in the head, on which the expected error depends.
    ch.pause(5ms);
  }
  ch.reset();
  return scripted{};
}

namespace {

// The model's reply head and its audio up to `upto` bytes, `gap` apart, then the last chunk if
// `finish`. False once a write fails or the stand-in stops.
bool send_audio(wire_channel& ch, const plan& p, std::size_t upto, bool finish) {
  std::string_view audio = audio_of(p);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\n";
  // The length announced is that of the whole audio even when `upto` is smaller; that is what
  // makes a cut reply recognisable as short.
  head += p.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(audio.size()) + "\r\n\r\n";
  if (!ch.send(head)) return false;
  for (std::size_t off = 0; off < upto; off += p.piece) {
    // `n` is the size of the full piece, `sent` the part of it before the cut. With chunked pieces
    // of 4096 and a cut at 10000 of 20000 bytes, two whole chunks go out, then a chunk header for
    // 4096 followed by 1808 bytes. With `upto` at the end of the audio the two are equal and every
    // chunk is whole.
    std::size_t n = std::min(p.piece, audio.size() - off);
    std::size_t sent = std::min(n, upto - off);
    std::string_view data = audio.substr(off, sent);
    bool ok = !p.chunked     ? ch.send(data)
              : sent == n    ? ch.send(testing_support::chunk(data))
                             : ch.send(hex(n) + "\r\n") && ch.send(data);  // a chunk announced, never finished
    if (!ok || (p.gap > 0ms && !ch.pause(p.gap))) return false;
  }
  // Under Content-Length the last byte already ends the reply, so there is nothing to add.
  if (finish && p.chunked) return ch.send("0\r\n\r\n");
  return true;
}

}  // namespace

handler_result answer_model(const recorded_request& q, wire_channel& ch, const plan_book& book, findings& problems,
                            tally& counts) {
  std::optional<std::uint64_t> id;
  // The key came from deployments_of(), so a request without it did not follow from a lookup
  // answered here.
  if (auto auth = q.header("Authorization")) id = id_after(*auth, "Bearer k");
  std::optional<plan> found = id ? book.find(*id) : std::nullopt;
  if (!found) {
    problems.add("model request for no known request: " + q.raw_head.substr(0, q.raw_head.find("\r\n")));
    return json_reply(404, "{}");
  }
  const plan& p = *found;
  if (q.method == "GET" && q.target == "/v1/audio/voices") {
    if (p.package != "qwen3tts") problems.add(describe(p) + ": voice list asked of a model that has none");
    // The voice list is the point of failure in this scenario, and a speech request after it is
    // reported below.
    if (p.kind == scenario::voice_list_reset) {
      ch.reset();
      return scripted{};
    }
    return json_reply(200, catalogue);
  }
  if (q.method != "POST" || q.target != "/v1/audio/speech") {
    problems.add(describe(p) + ": unexpected model request " + q.method + " " + q.target);
    return json_reply(404, "{}");
  }
  if (p.kind == scenario::browser_gone_mid_upload || p.kind == scenario::voice_list_reset)
    problems.add(describe(p) + ": the model was asked for speech");
  // For the package with a voice list the body is expected as the service rebuilds it; otherwise
  // it must be what the browser sent, unchanged.
  if (q.body != p.model_body) problems.add(describe(p) + ": model received body " + q.body.substr(0, 200));
  if (q.header("Content-Type") != "application/json") problems.add(describe(p) + ": model request not JSON");

  switch (p.kind) {
    case scenario::model_gone_before_head:
      if (p.reset) ch.reset();
      return scripted{};
    case scenario::model_gone_mid_body:
      // The result is ignored because the connection is given up either way. `finish` is false, so
      // a chunked reply never gets its last chunk, even when all the audio went out.
      send_audio(ch, p, p.cut_at, false);
      ch.pause(20ms);  // the service relays what it has before the end arrives
      if (p.reset) ch.reset();
      return scripted{};
    case scenario::browser_gone_mid_stream:
      // The browser leaves early on; the service must drop the stream long before its end.
      if (send_audio(ch, p, p.audio_size, true))
        problems.add(describe(p) + ": the model's stream ran to its end after the browser had left");
      else
        ++counts.streams_abandoned;
      return scripted{};
    // Plans with a broken lookup should not get this far. If one does, it is served normal audio,
    // and the browser, which expects a refusal, reports it.
    default: return scripted{send_audio(ch, p, p.audio_size, true)};
  }
}

// ---- the browser ---------------------------------------------------------------------------

namespace {

// `length` is what the head declares, not necessarily what follows: the browser that leaves
// mid-upload declares more than it sends. No Connection header is sent, so HTTP/1.1 keeps the
// connection open by default.
std::string request_head(const plan& p, std::size_t length) {
  std::string id = std::to_string(p.id);
  return "POST /audio-api/speech HTTP/1.1\r\nHost: " + box_domain + "\r\nX-VQ-User-ID: u" + id +
         "\r\nX-VQ-USER-TICKET: t" + id + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

std::string framing_name(reply_reader::framing f) {
  switch (f) {
    case reply_reader::framing::none: return "none";
    case reply_reader::framing::length: return "length";
    case reply_reader::framing::chunked: return "chunked";
    case reply_reader::framing::until_close: return "until-close";
  }
  return "?";
}

std::string state_of(const reply_reader& r, bool closed) {
  std::string s = "[status " + std::to_string(r.status()) + ", framing " + framing_name(r.body_framing());
  if (r.body_framing() == reply_reader::framing::length) s += " " + std::to_string(r.declared_length());
  s += ", body " + std::to_string(r.body().size()) + " bytes";
  s += r.complete() ? ", complete" : r.head_done() ? ", incomplete" : ", no head";
  if (r.malformed()) s += ", malformed: " + r.problem();
  if (!r.excess().empty()) s += ", " + std::to_string(r.excess().size()) + " bytes after it";
  s += closed ? ", connection closed]" : ", connection open]";
  return s;
}

// An empty `head` is a prefix of anything, so a reply cut before its first body byte passes.
bool is_prefix(std::string_view head, std::string_view whole) {
  return head.size() <= whole.size() && whole.substr(0, head.size()) == head;
}

}  // namespace

// Sends one request and judges the reply by the plan's outcome. `conn_` outlives the call only
// after a correct, complete reply; the other paths drop it, since leftover bytes would be taken
// for the start of the next reply.
void browser::run(const plan& p) {
  ++counts_.requests[static_cast<std::size_t>(p.kind)];
  auto wrong = [&](const std::string& what) {
    ++counts_.wrong;
    problems_.add(describe(p) + ": " + what);
  };
  if (conn_) ++counts_.reused;
  else conn_ = std::make_unique<testing_support::raw_connection>("127.0.0.1", service_port, 5s);
  if (!conn_->connected()) {
    conn_.reset();
    return wrong("could not connect");
  }

  if (p.kind == scenario::browser_gone_mid_upload) {
    // The JSON around the filler takes 12 bytes, so with 988 letters the body is exactly the
    // declared 1000.
    std::string body = "{\"input\":\"" + std::string(upload_length - 12, 'x') + "\"}";
    bool sent = conn_->send(request_head(p, upload_length) + body.substr(0, p.upload_sent));
    std::this_thread::sleep_for(p.linger);
    conn_.reset();
    if (!sent) return wrong("could not send");
    // main() compares `heads_sent` with the requests numbered in the service's log, so it may
    // count only heads that were really sent.
    ++counts_.heads_sent;
    ++counts_.departed;
    return;
  }

  std::string head = request_head(p, p.browser_body.size());
  bool sent;
  if (p.split_upload) {
    sent = conn_->send(head);
    // Counted before the body goes out: the service has the head by then, even if sending the rest
    // fails.
    if (sent) ++counts_.heads_sent;
    std::this_thread::sleep_for(p.upload_gap);
    sent = sent && conn_->send(p.browser_body);
  } else {
    sent = conn_->send(head + p.browser_body);
    if (sent) ++counts_.heads_sent;
  }
  if (!sent) {
    conn_.reset();
    return wrong("could not send");
  }

  // Reads until `enough` holds, the reply turns out malformed, the connection ends, or 30 s pass.
  reply_reader reply;
  bool closed = false;
  // One deadline for the whole reply, not for each read, so a slow trickle cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  auto read_until = [&](auto enough) {
    while (!enough() && !reply.malformed()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Running out of time leaves `closed` false, so the finding shows a connection still open
      // and a hang can be told from a close.
      if (left <= 0ms) return;
      std::string got = conn_->read_some(std::min(left, std::chrono::milliseconds(500)));
      // An empty read may just be a quiet spell, so closed_within() decides whether the connection
      // has ended.
      if (!got.empty()) {
        reply.feed(got);
      } else if (conn_->closed_within(0ms)) {
        closed = true;
        return;
      }
    }
  };
  std::string_view audio = audio_of(p);
  // The service is expected to relay with the framing the model used, so this is judged along with
  // the bytes.
  auto framing = p.chunked ? reply_reader::framing::chunked : reply_reader::framing::length;

  switch (p.outcome) {
    case expect::audio:
    case expect::refusal: {
      read_until([&] { return reply.complete(); });
      // Bytes after a complete reply make it wrong, as nothing else was asked for on this
      // connection.
      bool ok = reply.complete() && reply.excess().empty();
      if (p.outcome == expect::audio)
        ok = ok && reply.status() == 200 && reply.header("Content-Type") == "audio/wav" &&
             reply.body_framing() == framing && reply.body() == audio;
      else
        ok = ok && reply.status() == p.status && reply.header("Content-Type") == "application/json" &&
             reply.body_framing() == reply_reader::framing::length && reply.body() == p.error;
      if (!ok) {
        wrong(std::string(p.outcome == expect::audio ? "expected all " + std::to_string(audio.size()) +
                                                           " bytes of audio, framed " + framing_name(framing)
                                                     : "expected " + std::to_string(p.status) + " " + p.error) +
              ", got " + state_of(reply, closed) + " " + reply.body().substr(0, reply.status() == 200 ? 0 : 120));
        conn_.reset();
        return;
      }
      ++(p.outcome == expect::audio ? counts_.audio : counts_.refused);
      // A connection is kept only if the plan allows it, the reader saw no close and the service
      // did not announce one.
      if (closed || !p.may_reuse || reply.header("Connection") == "close") conn_.reset();
      return;
    }
    case expect::cut: {
      read_until([&] { return reply.complete(); });
      // The body may be shorter than `cut_at`, since the service need not have relayed everything
      // before the model went, but what did arrive must match the audio. A complete reply would
      // pass a truncated stream off as whole, and a connection left open would keep the browser
      // waiting.
      bool ok = closed && reply.head_done() && !reply.complete() && !reply.malformed() && reply.status() == 200 &&
                reply.body_framing() == framing && reply.body().size() <= p.cut_at && is_prefix(reply.body(), audio) &&
                (framing != reply_reader::framing::length || reply.declared_length() == audio.size());
      if (!ok) {
        wrong("model went away after " + std::to_string(p.cut_at) + " of " + std::to_string(audio.size()) +
              " bytes (" + (p.reset ? "reset" : "close") + ", " + framing_name(framing) +
              "); expected a 200 cut short and the connection closed, got " + state_of(reply, closed));
      } else {
        ++counts_.cut;
      }
      conn_.reset();
      return;
    }
    case expect::departed: {
      // Only the browser leaving mid-stream gets here; the one leaving mid-upload returned
      // earlier. Completion also ends the wait, but then counts as wrong, because the browser was
      // meant to leave first.
      read_until([&] { return reply.body().size() >= p.depart_after || reply.complete(); });
      if (!(reply.head_done() && reply.status() == 200 && reply.body().size() >= p.depart_after &&
            !reply.complete() && is_prefix(reply.body(), audio)))
        wrong("stream to leave after " + std::to_string(p.depart_after) + " bytes: " + state_of(reply, closed));
      else
        ++counts_.departed;
      conn_.reset();  // unread audio left behind: the service sees a reset
      return;
    }
  }
}

}  // namespace soak
