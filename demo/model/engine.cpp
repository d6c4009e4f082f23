/*
 * Runs espeak-ng synthesis on one worker thread. submit() puts a job in the queue, run() takes
 * jobs out in order, and synthesize() gives each to the library, which calls onAudio with the
 * samples as they are made. The mutex m_ guards queue_, busy_ and quit_, and changed_ signals both
 * new work and a return to idle. sampleRate_ and voices_ are written before the constructor
 * returns and only read afterwards, so they need no lock.
 */
#include "demo/model/engine.hpp"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cstring>

namespace demo_model {

namespace {

// Voices offered, by language code, when espeak-ng has them.
constexpr const char* wantedVoices[] = {"en", "en-us", "de", "fr", "es", "it", "cmn"};
constexpr int bufferMilliseconds = 100;  // the length of each piece of audio

// The job being synthesized and the engine's shutdown, for the callback (worker thread only).
struct running {
  speechJob* job = nullptr;
  const std::atomic<bool>* quitting = nullptr;
};
thread_local running current;

// Returning 1 tells espeak-ng to abandon the synthesis, 0 to go on. The samples are copied because
// the buffer belongs to the library, and a call without samples delivers nothing.
int onAudio(short* wav, int samples, espeak_EVENT*) {
  if (!current.job) return 0;
  speechJob& job = *current.job;
  if (job.stop->load() || current.quitting->load()) return 1;
  if (samples > 0 && job.audio) job.audio(std::vector<std::int16_t>(wav, wav + samples));
  return job.stop->load() ? 1 : 0;
}

// The language codes a voice speaks: pairs of a priority byte and a zero-terminated code, ended
// by an empty code.
std::vector<std::string> languagesOf(const espeak_VOICE& v) {
  std::vector<std::string> out;
  // The bytes 5 "en" 0 2 "en-gb" 0 0 give "en" and "en-gb": p skips the priority byte, then the
  // code and its zero.
  for (const char* p = v.languages; p && *p;) {
    const char* code = p + 1;
    out.emplace_back(code);
    p = code + std::strlen(code) + 1;
  }
  return out;
}

}  // namespace

engine::engine() {
  std::promise<void> started;
  auto ready = started.get_future();
  worker_ = std::thread([this, p = std::move(started)]() mutable { run(p); });
  // Blocks until run() has settled sampleRate_ and voices_, whether initialisation worked or not.
  ready.wait();
}

engine::~engine() {
  {
    std::lock_guard lock(m_);
    quit_ = true;
    // Jobs cleared here never reach synthesize(), so their done is not called.
    queue_.clear();
  }
  // Separate from quit_ because onAudio reads it without taking m_.
  quitting_ = true;
  changed_.notify_all();
  worker_.join();
}

void engine::submit(speechJob job) {
  {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(job));
  }
  changed_.notify_all();
}

bool engine::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
}

void engine::run(std::promise<void>& started) {
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, bufferMilliseconds, nullptr, 0);
  if (rate > 0) {
    espeak_SetSynthCallback(onAudio);
    std::vector<std::string> offered;
    for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v && *v; ++v)
      for (auto& code : languagesOf(**v)) offered.push_back(std::move(code));
    for (const char* want : wantedVoices)
      if (std::find(offered.begin(), offered.end(), want) != offered.end()) voices_.emplace_back(want);
    sampleRate_ = rate;
  }
  started.set_value();
  if (rate <= 0) return;

  for (;;) {
    speechJob job;
    {
      std::unique_lock lock(m_);
      // Cleared only after synthesize() has returned, so waitIdle() cannot report idle before the
      // last job's done has run.
      busy_ = false;
      changed_.notify_all();
      changed_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (quit_) break;
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    synthesize(job);
  }
  espeak_Terminate();
}

void engine::synthesize(speechJob& job) {
  bool complete = false;
  if (!job.stop->load() && espeak_SetVoiceByName(job.voice.c_str()) == EE_OK) {
    // The limits matter to callers: 700 words a minute becomes 450, and 43 becomes 80.
    espeak_SetParameter(espeakRATE, std::clamp(job.wordsPerMinute, 80, 450), 0);
    espeak_SetParameter(espeakPITCH, std::clamp(job.pitch, 0, 100), 0);
    current = running{&job, &quitting_};
    // The size counts the terminating zero.
    const espeak_ERROR e = espeak_Synth(job.text.c_str(), job.text.size() + 1, 0, POS_CHARACTER, 0,
                                        espeakCHARS_AUTO, nullptr, nullptr);
    if (e == EE_OK) espeak_Synchronize();
    current = running{};
    complete = e == EE_OK && !job.stop->load() && !quitting_.load();
  }
  // Also reached when the voice was refused or the job was stopped before it began; complete is
  // then false.
  if (job.done) job.done(complete);
}

}  // namespace demo_model
