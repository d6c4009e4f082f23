// Names resolved on the unit's resolver thread: the answer reaches the waiting coroutine on the
// loop's thread, and a wait ended by its deadline or a cancellation leaves nothing the late
// answer could touch (run under asan to see it).
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "io/dial.hpp"
#include "io/loop.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using io::error_code;

constexpr auto lookup_bound = 2s;

// A resolver stand-in that answers 10.77.0.9 once released, counting its calls and noting the
// thread it ran on. Its state is shared with the lookups, which may outlive a row.
class held_resolver {
 public:
  io::resolve_function function() {
    return [st = state_](const std::string&, std::uint16_t port) {
      std::unique_lock lk(st->m);
      ++st->calls;
      st->thread = std::this_thread::get_id();
      st->released.wait_for(lk, lookup_bound, [&] { return st->open; });
      return io::resolved{{}, {net::ip::tcp::endpoint(net::ip::make_address("10.77.0.9"), port)}};
    };
  }
  void release() {
    std::lock_guard g(state_->m);
    state_->open = true;
    state_->released.notify_all();
  }
  int calls() {
    std::lock_guard g(state_->m);
    return state_->calls;
  }
  std::thread::id thread() {
    std::lock_guard g(state_->m);
    return state_->thread;
  }

 private:
  struct state {
    std::mutex m;
    std::condition_variable released;
    bool open = false;
    int calls = 0;
    std::thread::id thread;
  };
  std::shared_ptr<state> state_ = std::make_shared<state>();
};

class IoDial : public ::testing::Test {
 protected:
  // Runs the context until `done` or the bound; false at the bound.
  template <class Done>
  bool run_until(Done done) {
    const auto end = std::chrono::steady_clock::now() + lookup_bound;
    while (!done() && std::chrono::steady_clock::now() < end) ctx.run_one_for(10ms);
    return done();
  }

  net::io_context ctx;
  io::loop loop{ctx.get_executor()};
  io::nested_driver driver{loop, ctx};
};

TEST_F(IoDial, ANameIsAnsweredOrItsWaitEndsByDeadlineOrCancellation) {
  enum class ending { answer, literal, system, deadline, cancellation };
  struct row {
    const char* name;
    ending how;
    std::string host;
    error_code expected;
  };
  const row rows[] = {
      {"answered", ending::answer, "model.test", {}},
      {"literal, never asked", ending::literal, "127.0.0.1", {}},
      {"the system's resolver", ending::system, "localhost", {}},
      {"deadline", ending::deadline, "model.test", net::error::timed_out},
      {"cancellation", ending::cancellation, "model.test", net::error::operation_aborted},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    held_resolver stand_in;
    if (r.how == ending::answer || r.how == ending::literal) stand_in.release();
    net::cancellation_signal cancel;
    std::optional<io::resolved> got;
    const auto until = io::clock::now() + (r.how == ending::deadline ? 20ms : std::chrono::milliseconds(lookup_bound));
    io::resolve_function how = r.how == ending::system ? io::resolve_by_system : stand_in.function();
    net::co_spawn(ctx, io::resolve(loop, r.host, 8080, until, cancel.slot(), how),
                  [&](std::exception_ptr, io::resolved answer) { got = answer; });
    if (r.how == ending::cancellation) {
      ASSERT_TRUE(run_until([&] { return stand_in.calls() > 0; }));
      cancel.emit(net::cancellation_type::terminal);
    }
    ASSERT_TRUE(run_until([&] { return got.has_value(); }));
    EXPECT_EQ(got->error, r.expected) << got->error.message();
    if (!r.expected) {
      ASSERT_FALSE(got->endpoints.empty());
      for (const auto& e : got->endpoints) {
        EXPECT_EQ(e.port(), 8080);
        if (r.how == ending::system) {
          EXPECT_TRUE(e.address().is_loopback()) << e.address();
        }
      }
    }
    if (r.how == ending::answer) {
      EXPECT_EQ(got->endpoints.front().address().to_string(), "10.77.0.9");
      EXPECT_NE(stand_in.thread(), std::this_thread::get_id());
    }
    if (r.how == ending::literal) {
      EXPECT_EQ(stand_in.calls(), 0);
    }
    // A late answer finds nobody waiting: it completes nothing and leaves nothing behind.
    stand_in.release();
    got.reset();
    for (int i = 0; i < 5; ++i) ctx.run_one_for(10ms);
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(loop.timers_armed(), 0u);
  }
}

}  // namespace
