// Signals as events of the loop, through a signalfd. The signals must be blocked in every thread
// (block() before any thread starts, since threads inherit the mask), or the default action
// would take them before the descriptor sees them.
#pragma once

#include <functional>
#include <initializer_list>

#include "io/loop.hpp"

namespace io {

class signal_watch final : private event_sink {
 public:
  // Blocks `signals` in the calling thread and in the threads it starts from now on; false
  // when the mask could not be changed.
  static bool block(std::initializer_list<int> signals);

  // Calls on_signal(number) on the loop's thread for each of `signals` delivered; the signals
  // must be blocked already. `error` is set when the descriptor could not be made or registered.
  signal_watch(loop& l, std::initializer_list<int> signals, std::function<void(int)> on_signal, int& error);
  ~signal_watch();
  signal_watch(const signal_watch&) = delete;
  signal_watch& operator=(const signal_watch&) = delete;

 private:
  void on_events(std::uint32_t events) override;
  void on_turn() override {}

  loop& loop_;
  int fd_ = -1;
  std::uint64_t key_ = 0;
  std::function<void(int)> on_signal_;
};

}  // namespace io
