// The soak's traffic: what each request is meant to go through (its plan), how the stand-in
// lookups and model act it out, and the browser that sends it and judges the reply.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tests/support/raw_client.hpp"
#include "tests/support/stand_in_server.hpp"

namespace soak {

using namespace std::chrono_literals;

inline const std::string box_domain = "mybox.ondrel.home";
// The private address on the namespace's loopback where the stand-in model listens.
inline const std::string model_host = "10.77.0.1";
inline constexpr std::uint16_t service_port = 8080;

enum class scenario {
  read_aloud,               // the model streams its audio, chunked or with a length
  model_gone_before_head,   // the model resets or closes before its reply head
  model_gone_mid_body,      // the model resets or closes midway through its audio
  browser_gone_mid_stream,  // the browser closes after reading some of the audio
  browser_gone_mid_upload,  // the browser closes before the end of a 1000-byte body
  lookup_garbage,           // the settings or the deployment list answer malformed JSON
  lookup_reset,             // the settings or the deployment list reset, before or after their head
  lookup_slow,              // the lookups answer a few hundred milliseconds late
  voice_list_read_aloud,    // the voice-listing family: voice list, rebuilt body, audio
  voice_list_reset,         // the voice-listing model resets its voice list
};
inline constexpr std::size_t scenario_count = 10;
const char* name_of(scenario s);
// A scenario drawn by weight.
scenario pick_scenario(std::mt19937_64& rng);

// What the browser must see.
enum class expect {
  audio,     // 200 and the whole audio, framed as the model framed it
  refusal,   // the JSON error reply `status` / `error`
  cut,       // 200, the start of the audio, then the connection ends without completing the reply
  departed,  // the browser leaves; only what it read before is checked
};

enum class lookup { settings, deployments };

struct plan {
  std::uint64_t id = 0;  // the soak's own number, carried in the user ID, the ticket and the API key
  scenario kind = scenario::read_aloud;
  std::string package = "demo";
  std::string browser_body;
  std::string model_body;  // what the model must receive
  // The audio is audio_pool()[audio_offset, audio_offset + audio_size).
  std::size_t audio_offset = 0, audio_size = 0;
  bool chunked = true;             // the model's framing
  std::size_t piece = 4096;        // the model writes its audio in pieces this large
  std::chrono::milliseconds gap{};  // and this far apart
  bool reset = true;               // a model or lookup that goes away resets (else closes)
  std::size_t cut_at = 0;          // audio bytes the model sends before it goes away
  lookup which = lookup::settings;  // the lookup at fault
  bool after_head = false;         // the lookup resets after sending its head
  std::size_t garbage = 0;
  std::chrono::milliseconds settings_delay{}, deployments_delay{};
  bool split_upload = false;  // head and body sent apart
  std::chrono::milliseconds upload_gap{};
  std::size_t upload_sent = 0;  // of the 1000 declared bytes, for a departure mid-upload
  std::chrono::milliseconds linger{};
  std::size_t depart_after = 0;  // audio bytes read before a departure mid-stream
  bool may_reuse = true;         // keep the connection for the next request if it allows
  expect outcome = expect::audio;
  int status = 200;
  std::string error;  // the whole refusal body
};

plan make_plan(std::mt19937_64& rng, std::uint64_t id, scenario kind);
// Random bytes every plan's audio is cut from.
std::string_view audio_pool();
inline std::string_view audio_of(const plan& p) { return audio_pool().substr(p.audio_offset, p.audio_size); }

// Every plan, by id, for the stand-ins to act out.
class plan_book {
 public:
  void add(const plan& p);
  std::optional<plan> find(std::uint64_t id) const;

 private:
  mutable std::mutex m_;
  std::unordered_map<std::uint64_t, plan> plans_;
};

// What went wrong, kept for the summary.
class findings {
 public:
  void add(std::string what);
  std::size_t count() const;
  std::vector<std::string> first() const;

 private:
  mutable std::mutex m_;
  std::size_t count_ = 0;
  std::vector<std::string> first_;
};

struct tally {
  std::array<std::atomic<std::size_t>, scenario_count> requests{};
  std::atomic<std::size_t> audio{0}, refused{0}, cut{0}, departed{0}, wrong{0};
  std::atomic<std::size_t> heads_sent{0};  // requests whose head went out whole: each gets a number
  std::atomic<std::size_t> reused{0};      // requests sent on a kept-alive connection
  std::atomic<std::size_t> streams_abandoned{0};  // model streams the service dropped after the browser left
};

// The stand-in forward proxy's answers: the settings query and the deployment list, as the plan says.
testing_support::handler_result answer_lookup(const testing_support::recorded_request& q,
                                              testing_support::wire_channel& ch, const plan_book& book,
                                              std::uint16_t model_port, findings& problems);
// The stand-in model's answers: the voice list and the audio, as the plan says.
testing_support::handler_result answer_model(const testing_support::recorded_request& q,
                                             testing_support::wire_channel& ch, const plan_book& book,
                                             findings& problems, tally& counts);

// One browser: sends plans one after another, keeping its connection when the reply allows.
class browser {
 public:
  browser(findings& problems, tally& counts) : problems_(problems), counts_(counts) {}
  // Sends `p` and checks the reply; every wait is bounded.
  void run(const plan& p);

 private:
  std::unique_ptr<testing_support::raw_connection> conn_;
  findings& problems_;
  tally& counts_;
};

}  // namespace soak
