/*
 * Answers the voice list and speech requests. speech() reads the body, turns JSON or a clone form
 * into one speechRequest, and submits a speechJob to the engine. The engine's worker posts each
 * piece of audio to the event loop, where it lands in an audioFeed that the waiting coroutine
 * drains into the reply. Only the job's stop flag is shared directly between the two threads; the
 * feed is touched on the event loop alone and needs no lock. Problems found before the job is
 * submitted get a JSON error, while later ones can only end the stream.
 */
#include "demo/model/model_server.hpp"

#include <algorithm>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>

#include "base/asio_errors.hpp"
#include "base/log.hpp"
#include "demo/model/form.hpp"
#include "demo/model/speaker_check.hpp"
#include "demo/model/wav.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace demo_model {

namespace net = boost::asio;
using asio_errors::nothrow;

namespace {

constexpr std::string_view voicesPath = "/v1/audio/voices";
constexpr std::string_view speechPath = "/v1/audio/speech";
constexpr double minSpeed = 0.25, maxSpeed = 4;
constexpr int normalWordsPerMinute = 175;  // espeak-ng's own rate, for speed 1

static_assert(std::endian::native == std::endian::little, "samples are written in memory order");

// The texts are taken by value so that they live in the coroutine's frame while the send is
// suspended.
net::awaitable<void> refuse(httpd::reply& w, int status, std::string message, std::string allow = {}) {
  w.set("Content-Type", "application/json");
  if (!allow.empty()) w.set("Allow", std::move(allow));
  co_await w.send(status, jsonio::error_object(message));
}

// What a speech request asks for, from JSON or from the clone form.
struct speechRequest {
  std::string input;
  std::string voice = defaultVoice;
  double speed = 1;
  bool pcm = false;
  // The request body must stay alive as long as this is used.
  std::optional<std::string_view> speaker;  // the clone form's archive, inside the body
};

// A member's value as the request gave it: JSON values, or the texts of form parts.
struct given {
  // At most one of the two pointers is set; with neither, the member was absent.
  const jsonio::value* json = nullptr;
  const std::string_view* text = nullptr;
  bool present() const {
    if (json) return json->type != jsonio::value::kind::null;
    // An empty form field and the literal text "<nil>" count as absent, as null does in JSON.
    return text && !text->empty() && *text != "<nil>";
  }
};

// Returns the problem as text, or an empty string when all is well. Optional members that are
// absent leave the defaults in out, so the two readers share one set of checks.
std::string fill(speechRequest& out, given input, given voice, given speed, given format) {
  if (!input.present()) return "input is required";
  if (input.json && input.json->type != jsonio::value::kind::text) return "input must be a string";
  out.input = input.json ? input.json->text : std::string(*input.text);
  if (out.input.find_first_not_of(" \t\r\n") == std::string::npos) return "input is empty";
  if (voice.present()) {
    if (voice.json && voice.json->type != jsonio::value::kind::text) return "voice must be a string";
    out.voice = voice.json ? voice.json->text : std::string(*voice.text);
  }
  if (speed.present()) {
    if (speed.json) {
      if (speed.json->type != jsonio::value::kind::number) return "speed must be a number";
      out.speed = speed.json->number;
    } else {
      const auto* end = speed.text->data() + speed.text->size();
      auto [ptr, ec] = std::from_chars(speed.text->data(), end, out.speed);
      // The number must take up the whole text: "1.5x" is refused.
      if (ec != std::errc{} || ptr != end) return "speed must be a number";
    }
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    // Both 0.25 and 4 are allowed.
    if (!(out.speed >= minSpeed && out.speed <= maxSpeed)) return "speed must be between 0.25 and 4";
  }
  if (format.present()) {
    if (format.json && format.json->type != jsonio::value::kind::text) return "response_format must be a string";
    const std::string_view f = format.json ? std::string_view(format.json->text) : *format.text;
    if (f == "pcm") out.pcm = true;
    else if (f != "wav") return "response_format must be \"wav\" or \"pcm\"";
  }
  return {};
}

std::string readJson(std::string_view body, std::size_t limit, speechRequest& out) {
  jsonio::document_reader<jsonio::value> doc(limit);
  doc.feed(body);
  if (doc.finish() != jsonio::read_status::done) return "the body is not well-formed JSON";
  const jsonio::value& v = doc.value();
  if (!v.is_object()) return "the body must be a JSON object";
  auto member = [&](const char* name) {
    auto it = v.members.find(name);
    return given{it == v.members.end() ? nullptr : &it->second, nullptr};
  };
  // The pointers handed over lead into doc, which ends with this function; fill() copies the texts
  // it keeps.
  return fill(out, member("input"), member("voice"), member("speed"), member("response_format"));
}

std::string readCloneForm(std::string_view body, std::string_view boundary, speechRequest& out) {
  auto parts = readForm(body, boundary);
  if (!parts) return "the form is not well-formed multipart/form-data";
  const formPart* speaker = nullptr;
  // A part with a file name is never read as a text field. The pointer leads into parts, which
  // outlives the call to fill().
  auto text = [&](std::string_view name) {
    const std::string_view* found = nullptr;
    for (const auto& p : *parts)
      if (p.name == name && !p.fileName) found = &p.content;  // the last one wins
    return given{nullptr, found};
  };
  for (const auto& p : *parts)
    if (p.name == "voice_clone_pt") speaker = &p;
  // Of several voice_clone_pt parts the last one counts, and it must have been sent as a file.
  if (!speaker || !speaker->fileName) return "the form has no voice_clone_pt file";
  if (auto problem = fill(out, text("input"), text("voice"), text("speed"), text("response_format"));
      !problem.empty())
    return problem;
  // A form that leaves the voice out fails here as well, since the default is "en".
  if (out.voice != cloneVoice) return "a form is only for the voice \"dynamic\"";
  // The view points into the body, not into parts, so it stays good after parts is gone.
  out.speaker = speaker->content;
  return {};
}

// Audio on its way from the engine's worker to the reply; lives on the event loop's thread.
struct audioFeed {
  explicit audioFeed(const net::any_io_executor& ex) : wake(ex) {}
  std::deque<std::vector<std::int16_t>> pieces;
  // done: the engine has finished the job; complete: it did so without failure or stop; gone: the
  // reply has been cancelled.
  bool done = false, complete = false, gone = false;
  net::steady_timer wake;  // cancelled whenever something above changes
};

// Marks the job stopped however the reply ends, so the engine drops it at its next piece.
struct stopOnExit {
  // Shared with the job, so it can be set safely even after the engine has dropped the job.
  std::shared_ptr<std::atomic<bool>> stop;
  ~stopOnExit() { stop->store(true); }
};

}  // namespace

net::awaitable<void> modelServer::ServeHTTP(httpd::reply& w, httpd::request& r) {
  if (r.path() == voicesPath) {
    if (r.method() != "GET" && r.method() != "HEAD") co_return co_await refuse(w, 405, "method not allowed", "GET, HEAD");
    co_return co_await voices(w);
  }
  if (r.path() == speechPath) {
    if (r.method() != "POST") co_return co_await refuse(w, 405, "method not allowed", "POST");
    co_return co_await speech(w, r);
  }
  co_await refuse(w, 404, "not found");
}

// Builds the JSON by hand. On the plain family with the voices en and de the body is
// {"voices":["en","de"],"default_voice":"en","mode":""}; the cloning family adds "dynamic" to the
// list and gives the mode "clone".
net::awaitable<void> modelServer::voices(httpd::reply& w) {
  std::string body = "{\"voices\":[";
  bool first = true;
  auto add = [&](std::string_view v) {
    if (!first) body += ',';
    first = false;
    jsonio::append_string(body, v);
  };
  for (const auto& v : engine_.voices()) add(v);
  const bool clones = options_.kind == family::qwen3tts;
  if (clones) add(cloneVoice);
  body += "],\"default_voice\":";
  jsonio::append_string(body, defaultVoice);
  body += ",\"mode\":";
  jsonio::append_string(body, clones ? "clone" : "");
  body += "}\n";
  w.set("Content-Type", "application/json");
  co_await w.send(200, body);
}

net::awaitable<void> modelServer::speech(httpd::reply& w, httpd::request& r) {
  // Refuses on the declared length before reading anything. The check in the loop below covers
  // bodies that declare none.
  if (auto declared = r.content_length(); declared && *declared > options_.maxBody)
    co_return co_await refuse(w, 413, "the body is larger than " + std::to_string(options_.maxBody) + " bytes");
  std::string body;
  for (;;) {
    char piece[16 * 1024];
    auto [ec, n] = co_await r.read_body(piece, sizeof piece);
    if (ec) co_return co_await refuse(w, 400, "the body could not be read");
    // Zero bytes without an error marks the end of the body.
    if (n == 0) break;
    if (body.size() + n > options_.maxBody)
      co_return co_await refuse(w, 413, "the body is larger than " + std::to_string(options_.maxBody) + " bytes");
    body.append(piece, n);
  }

  speechRequest req;
  const std::string* type = r.header("Content-Type");
  std::optional<std::string> boundary = type ? formBoundary(*type) : std::nullopt;
  std::string problem;
  // Only a multipart type with a usable boundary is read as a form; any other Content-Type, or
  // none, is read as JSON.
  if (boundary) {
    if (options_.kind != family::qwen3tts) co_return co_await refuse(w, 400, "the body must be JSON");
    problem = readCloneForm(body, *boundary, req);
  } else {
    problem = readJson(body, options_.maxBody, req);
  }
  // Concerns the cloning family only. On the plain one "dynamic" falls through to the voice list
  // below and is refused as unknown.
  if (problem.empty() && req.voice == cloneVoice && options_.kind == family::qwen3tts && !req.speaker)
    problem = "the voice \"dynamic\" needs a form with the voice_clone_pt file";
  if (!problem.empty()) co_return co_await refuse(w, 400, problem);

  speechJob job;
  if (req.speaker) {
    speakerEmbedding speaker = readSpeaker(*req.speaker);
    if (!speaker.ok()) co_return co_await refuse(w, 400, "voice_clone_pt: " + speaker.problem);
    // A cloned speaker is the default voice at a pitch worked out from the embedding, so the same
    // archive always sounds the same.
    job.voice = defaultVoice;
    job.pitch = pitchFor(speaker.values);
  } else {
    const auto& known = engine_.voices();
    if (std::find(known.begin(), known.end(), req.voice) == known.end())
      co_return co_await refuse(w, 400, "unknown voice \"" + req.voice + "\"");
    job.voice = req.voice;
    job.pitch = defaultPitch;
  }
  job.text = std::move(req.input);
  // Speed 1.5 gives 262 words a minute, the fraction being cut off. Speed 4 gives 700, which the
  // engine then limits to 450.
  job.wordsPerMinute = static_cast<int>(normalWordsPerMinute * req.speed);
  // One line a request, so the demo shows which model spoke and how.
  logx::line("speech: " + std::to_string(job.text.size()) + " bytes of text, " +
             (req.speaker ? std::string("the clone form's speaker") : "voice " + job.voice) + ", pitch " +
             std::to_string(job.pitch));

  // The worker hands each piece to the event loop; a feed already gone takes nothing.
  auto ex = co_await net::this_coro::executor;
  auto feed = std::make_shared<audioFeed>(ex);
  // The callbacks hold only a weak reference, so the feed ends with this coroutine and pieces
  // posted later are discarded.
  std::weak_ptr<audioFeed> weak = feed;
  // Runs on the engine's worker, so it only posts; the feed itself is changed on the event loop.
  job.audio = [ex, weak](std::vector<std::int16_t>&& samples) {
    net::post(ex, [weak, samples = std::move(samples)]() mutable {
      if (auto f = weak.lock()) {
        f->pieces.push_back(std::move(samples));
        f->wake.cancel();
      }
    });
  };
  job.done = [ex, weak](bool complete) {
    net::post(ex, [weak, complete] {
      if (auto f = weak.lock()) {
        f->done = true;
        f->complete = complete;
        f->wake.cancel();
      }
    });
  };
  // In place before the job is submitted, so every return from here on stops the synthesis.
  stopOnExit guard{job.stop};
  // Stops the engine at once and wakes the coroutine, which may be asleep on the timer. The stop
  // flag is copied here because job is moved away below.
  r.gone_slot().assign([weak, stop = job.stop](net::cancellation_type) {
    stop->store(true);
    if (auto f = weak.lock()) {
      f->gone = true;
      f->wake.cancel();
    }
  });
  engine_.submit(std::move(job));

  if (req.pcm) {
    w.set("Content-Type", "audio/pcm");
    w.set("X-Sample-Rate", std::to_string(engine_.sampleRate()));
  } else {
    w.set("Content-Type", "audio/wav");
  }
  // An error here or in a later write means the reply can't go on; returning lets guard stop the
  // job.
  if (co_await w.send_head(200)) co_return;
  if (!req.pcm) {
    // Sent before the samples, when the total length is not yet known.
    const std::string header = streamingWavHeader(static_cast<unsigned>(engine_.sampleRate()));
    if (co_await w.write(header.data(), header.size())) co_return;
  }

  // Each piece goes out once its start time has come, counted from the first piece; with the
  // fast pace, at once.
  using clock = std::chrono::steady_clock;
  // A double, so that sent / rate below keeps its fraction: after 2205 samples at 22050 a second,
  // the next piece is due 0.1 s after the first.
  const double rate = engine_.sampleRate();
  clock::time_point first{};
  std::uint64_t sent = 0;
  for (;;) {
    if (feed->gone) co_return;
    if (!feed->pieces.empty()) {
      std::vector<std::int16_t> samples = std::move(feed->pieces.front());
      feed->pieces.pop_front();
      if (options_.speed == pace::realtime) {
        // The clock starts with the first piece, not with the request, so the time the engine
        // takes to begin does not count. Pieces are never empty, so sent is 0 only once.
        if (sent == 0) first = clock::now();
        const auto due = first + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(sent / rate));
        // A loop, because each newly arrived piece cancels the timer and ends the wait early.
        while (!feed->gone && clock::now() < due) {
          feed->wake.expires_at(due);
          co_await feed->wake.async_wait(nothrow);
        }
        if (feed->gone) co_return;
      }
      if (co_await w.write(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(std::int16_t)))
        co_return;
      sent += samples.size();
      continue;
    }
    // Looked at only once the queue is empty, so audio that arrived before the end is still sent.
    if (feed->done) break;
    // Sleeps until something cancels the timer. No wake-up is lost, because the changes are made
    // on this same thread and nothing suspends between the checks above and the wait.
    feed->wake.expires_at(clock::time_point::max());
    co_await feed->wake.async_wait(nothrow);
  }
  // A synthesis that failed midway leaves the stream visibly broken rather than short.
  if (!feed->complete) {
    w.abort();
    co_return;
  }
  // Ends the reply normally, which tells the client that the audio is whole.
  co_await w.finish();
}

}  // namespace demo_model
