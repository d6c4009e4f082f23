// The speech engine: libespeak-ng on one worker thread of its own. espeak-ng keeps its state in
// the process, so jobs run one after another from a queue; their audio is handed out piece by
// piece, as the library produces it, on the worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace demo_model {

struct speechJob {
  std::string text;
  std::string voice;  // an espeak-ng voice or language name
  int wordsPerMinute = 175;
  int pitch = 50;  // 0-100
  // Set by anyone, at any time: the synthesis stops at its next piece, and nothing more is
  // delivered except the end.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Called on the worker thread with each piece of audio (16-bit mono samples), in order.
  std::function<void(std::vector<std::int16_t>&&)> audio;
  // Called once on the worker thread when the job is over; false when synthesis failed or stopped.
  std::function<void(bool complete)> done;
};

class engine {
 public:
  // Starts the worker and initialises espeak-ng on it; check ready() afterwards.
  engine();
  ~engine();  // jobs still queued are dropped; the running one is stopped
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  bool ready() const { return sampleRate_ > 0; }
  int sampleRate() const { return sampleRate_; }
  // Language codes of the engine's voices among a few common ones, in that order.
  const std::vector<std::string>& voices() const { return voices_; }

  void submit(speechJob job);
  // Waits up to `limit` for the queue to be empty and no job running.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  void run(std::promise<void>& started);
  void synthesize(speechJob& job);

  int sampleRate_ = 0;
  std::vector<std::string> voices_;
  std::mutex m_;
  std::condition_variable changed_;
  std::deque<speechJob> queue_;
  bool busy_ = false;
  bool quit_ = false;
  std::atomic<bool> quitting_{false};
  std::thread worker_;
};

}  // namespace demo_model
