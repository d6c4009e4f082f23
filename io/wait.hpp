// One parked wait of the I/O unit: its completion handler, its deadline on the loop's heap and
// its cancellation slot. Whichever comes first of the awaited happening (finish), the deadline
// (timed_out), a cancellation or the owner's close (operation_aborted) completes it, once; the
// deadline is disarmed and the slot cleared, so the others find nothing left to complete.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "io/loop.hpp"
#include "io/timer.hpp"

namespace io {

using error_code = boost::system::error_code;

// Completes `handler` with `ec` through its own executor (`fallback` for a handler without
// one), never inline: the caller may be the loop's dispatch or the waiter's own initiation.
template <class Handler>
void complete_later(Handler&& handler, const net::any_io_executor& fallback, error_code ec) {
  auto executor = net::get_associated_executor(handler, fallback);
  net::post(executor, net::append(std::forward<Handler>(handler), ec));
}

class parked_wait {
 public:
  explicit parked_wait(loop& l) : loop_(l), deadline_(l) {}
  ~parked_wait() { finish(net::error::operation_aborted); }
  parked_wait(const parked_wait&) = delete;
  parked_wait& operator=(const parked_wait&) = delete;

  bool parked() const { return op_ != nullptr; }

  // Parks `handler` until finish(), `until` or a cancellation. One wait at a time: a second
  // one while the first is parked completes with operation_not_supported.
  template <class Handler>
  void park(Handler&& handler, time_point until) {
    if (parked()) return complete_later(std::forward<Handler>(handler), loop_.executor(), net::error::operation_not_supported);
    auto slot = net::get_associated_cancellation_slot(handler);
    op_ = std::make_unique<op_for<std::decay_t<Handler>>>(std::forward<Handler>(handler), loop_.executor());
    if (slot.is_connected()) {
      op_->slot = slot;
      slot.template emplace<on_cancel>(this);
    }
    if (until != no_deadline)
      deadline_.arm(until, [](void* self) { static_cast<parked_wait*>(self)->finish(net::error::timed_out); }, this);
  }

  // Completes the parked wait, if any, with `ec`.
  void finish(error_code ec) {
    if (!op_) return;
    std::unique_ptr<op> done = std::move(op_);
    deadline_.disarm();
    // When this runs from the slot's own handler, clearing destroys that handler: it touches
    // nothing of itself afterwards.
    if (done->slot.is_connected()) done->slot.clear();
    done->complete(ec);
  }

 private:
  struct op {
    virtual ~op() = default;
    virtual void complete(error_code ec) = 0;
    net::cancellation_slot slot;
  };

  template <class Handler>
  struct op_for final : op {
    using executor_type = net::associated_executor_t<Handler, net::any_io_executor>;
    op_for(Handler h, const net::any_io_executor& fallback)
        : handler(std::move(h)), work(net::get_associated_executor(handler, fallback)) {}
    void complete(error_code ec) override { complete_later(std::move(handler), work.get_executor(), ec); }
    Handler handler;
    net::executor_work_guard<executor_type> work;
  };

  struct on_cancel {
    explicit on_cancel(parked_wait* w) : wait(w) {}
    void operator()(net::cancellation_type_t) const {
      parked_wait* w = wait;
      w->finish(net::error::operation_aborted);
    }
    parked_wait* wait;
  };

  loop& loop_;
  std::unique_ptr<op> op_;
  timer deadline_;
};

}  // namespace io
