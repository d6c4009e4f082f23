// The I/O unit's loop: one epoll set with every socket registered once, a slab of socket states
// that events are dispatched through, and the timer heap. Completions go to the io_context the
// loop was made for, which stays the queue of handlers.
//
// Until the service's own loop runs the process, `nested_driver` runs this one inside an Asio
// io_context: the epoll descriptor is one descriptor Asio watches, and the earliest timer one
// Asio timer.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "io/timer.hpp"

namespace io {

namespace net = boost::asio;

// What a registered descriptor is told when its events arrive.
class event_sink {
 public:
  virtual void on_events(std::uint32_t events) = 0;
  // Its turn has come again after it asked for one with loop::requeue.
  virtual void on_turn() = 0;

 protected:
  ~event_sink() = default;
};

class parked_wait;

class loop {
 public:
  explicit loop(net::any_io_executor executor);
  ~loop();
  loop(const loop&) = delete;
  loop& operator=(const loop&) = delete;

  const net::any_io_executor& executor() const { return executor_; }
  int epoll_fd() const { return epoll_fd_; }

  // Registers fd once for `events`; the key names its slot for modify() and remove(). The
  // system error, if any, in `error` (0 on success).
  std::uint64_t add(int fd, std::uint32_t events, event_sink& sink, int& error);
  // Forgets the slot at once: an event for it still in the batch being dispatched is dropped,
  // since the slot's generation no longer matches. The descriptor leaves the set when closed.
  void remove(std::uint64_t key);
  // Changes the events fd is registered for; the system error, or 0.
  int modify(int fd, std::uint64_t key, std::uint32_t events);
  // Gives the slot's sink a turn in the next pass, after the events of that pass, so that a
  // socket that keeps having input lets the others that are ready go first.
  void requeue(std::uint64_t key);

  // Runs fn on the loop's thread in a later pass; the one call of the loop that other threads
  // may make (a name resolved on a thread of its own comes back this way). Wakes a driver that
  // sleeps in epoll_wait, which a post to the io_context alone would not.
  void post_from_thread(std::function<void()> fn);

  // One pass: waits up to timeout_ms (-1: no limit) for events, dispatches them, then fires
  // the timers that are due.
  void pass(int timeout_ms);
  void fire_due(time_point now);

  // Drops every parked wait's handler uncalled: for a context that shuts down, whose queued
  // handlers are dropped the same way. The coroutines waiting are destroyed, not resumed.
  void abandon_parked();

  std::size_t timers_armed() const { return heap_.size(); }
  time_point earliest() const { return heap_.empty() ? no_deadline : heap_.front()->at_; }
  // Called when a timer armed becomes the earliest one, so that a driver sleeping on the old
  // earliest can wake sooner.
  void on_earlier_deadline(std::function<void()> hook) { earlier_deadline_ = std::move(hook); }
  // Called when a sink asks for a turn and none was pending, so that a driver runs a pass even
  // if no event comes.
  void on_turn_wanted(std::function<void()> hook) { turn_wanted_ = std::move(hook); }

 private:
  friend class timer;
  friend class parked_wait;
  struct slot {
    event_sink* sink = nullptr;
    std::uint32_t generation = 0;
  };

  void insert(timer& t);
  void erase(timer& t);
  void sift_up(std::size_t i);
  void sift_down(std::size_t i);
  void place(std::size_t i, timer* t);
  bool before(std::size_t a, std::size_t b) const { return heap_[a]->at_ < heap_[b]->at_; }
  slot* live(std::uint64_t key);
  void give_turns();
  void link(parked_wait& w);
  void unlink(parked_wait& w);

  net::any_io_executor executor_;
  int epoll_fd_;
  std::vector<slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::vector<timer*> heap_;
  std::function<void()> earlier_deadline_;
  std::vector<std::uint64_t> turns_;       // keys waiting for their turn in the next pass
  std::vector<std::uint64_t> turns_now_;   // the ones being given it
  std::function<void()> turn_wanted_;
  parked_wait* parked_ = nullptr;  // every wait with a handler parked

  // Work from other threads, and the eventfd that wakes the loop for it.
  class remote_queue;
  std::unique_ptr<remote_queue> remote_;
};

// Runs `l` inside `ctx` while it lives. Destroying it leaves the loop's epoll descriptor open.
class nested_driver {
 public:
  nested_driver(loop& l, net::io_context& ctx);
  ~nested_driver();
  nested_driver(const nested_driver&) = delete;
  nested_driver& operator=(const nested_driver&) = delete;

 private:
  struct state;
  std::shared_ptr<state> state_;
};

// The process's own driver: the loop runs, and the io_context is only its queue of handlers.
// A pass runs every ready handler (ctx.poll()), then sleeps in epoll_wait until an event, the
// earliest timer, a turn asked for or work from another thread, and dispatches what came. No
// Asio I/O object may exist in the context: nothing would run Asio's reactor.
class own_driver {
 public:
  // The context does not run out of work while the driver lives: only its stop() ends run().
  own_driver(loop& l, net::io_context& ctx) : loop_(l), ctx_(ctx), work_(ctx.get_executor()) {}
  // Passes until the context is stopped.
  void run();
  // One pass that sleeps no later than `until`, then runs the handlers it made ready.
  void run_once(time_point until);

 private:
  int timeout_ms(time_point until) const;

  loop& loop_;
  net::io_context& ctx_;
  net::executor_work_guard<net::io_context::executor_type> work_;
};

// The loop of the io_context behind `ex`, made on first use and run inside that context by a
// nested_driver until the context shuts down; it lives as long as the context. For code that
// is handed only an executor, as the client is.
loop& loop_for(const net::any_io_executor& ex);
// Makes the loop of `ctx` one that the caller runs with an own_driver; loop_for then finds it.
// Call it before anything uses loop_for on this context.
loop& own_loop(net::io_context& ctx);

}  // namespace io
