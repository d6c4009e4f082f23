// The one deadline shape of the I/O unit: a node of the loop's heap. Arming makes no system
// call; the loop sleeps no later than the earliest armed timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>

namespace io {

using clock = std::chrono::steady_clock;
using time_point = clock::time_point;
// A wait with no deadline.
inline constexpr time_point no_deadline = time_point::max();

class loop;

class timer {
 public:
  using callback = void (*)(void* context);

  explicit timer(loop& owner) : loop_(owner) {}
  ~timer() { disarm(); }
  timer(const timer&) = delete;
  timer& operator=(const timer&) = delete;

  // Calls fn(context) once `at` has passed, unless disarmed first. Arming again moves it.
  void arm(time_point at, callback fn, void* context);
  void disarm();
  bool armed() const { return index_ != unarmed; }
  time_point at() const { return at_; }

 private:
  friend class loop;
  static constexpr std::size_t unarmed = std::numeric_limits<std::size_t>::max();

  loop& loop_;
  time_point at_{};
  std::size_t index_ = unarmed;  // place in the loop's heap
  callback fn_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace io
