// One parked wait of the I/O unit: its completion handler, its deadline on the loop's heap and
// its cancellation slot. Whichever comes first of the awaited happening (finish), the deadline
// (timed_out), a cancellation or the owner's close (operation_aborted) completes it, once; the
// deadline is disarmed and the slot cleared, so the others find nothing left to complete.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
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
    op_ = make_op<std::decay_t<Handler>>(std::forward<Handler>(handler));
    loop_.link(*this);
    if (slot.is_connected()) {
      op_->slot = slot;
      slot.template emplace<on_cancel>(this);
    }
    if (until != no_deadline)
      deadline_.arm(until, [](void* self) { static_cast<parked_wait*>(self)->finish(net::error::timed_out); }, this);
  }

  // Completes the parked wait, if any, with `ec`.
  void finish(error_code ec) {
    if (op* done = unpark()) {
      done->complete(ec);
      destroy(done);
    }
  }

  // Drops the parked handler without calling it, as a context being shut down drops the
  // handlers it still holds: a coroutine waiting here is destroyed, not resumed.
  void abandon() { destroy(unpark()); }

 private:
  friend class loop;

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

  // A coroutine's handler fits the wait's own storage, so parking allocates nothing; a larger
  // handler goes to the heap.
  template <class Handler, class H>
  op* make_op(H&& handler) {
    using made = op_for<Handler>;
    if constexpr (sizeof(made) <= sizeof(storage_) && alignof(made) <= alignof(std::max_align_t))
      return new (storage_) made(std::forward<H>(handler), loop_.executor());
    else
      return new made(std::forward<H>(handler), loop_.executor());
  }
  void destroy(op* o) {
    if (o == nullptr) return;
    if (static_cast<void*>(o) == static_cast<void*>(storage_))
      o->~op();
    else
      delete o;
  }
  // Takes the handler out, with its deadline and cancellation: what finish and abandon share.
  op* unpark() {
    op* done = std::exchange(op_, nullptr);
    if (done == nullptr) return nullptr;
    loop_.unlink(*this);
    deadline_.disarm();
    // When this runs from the slot's own handler, clearing destroys that handler: it touches
    // nothing of itself afterwards.
    if (done->slot.is_connected()) done->slot.clear();
    return done;
  }

  struct on_cancel {
    explicit on_cancel(parked_wait* w) : wait(w) {}
    void operator()(net::cancellation_type_t) const {
      parked_wait* w = wait;
      w->finish(net::error::operation_aborted);
    }
    parked_wait* wait;
  };

  loop& loop_;
  op* op_ = nullptr;
  parked_wait* prev_ = nullptr;  // the loop's list of parked waits
  parked_wait* next_ = nullptr;
  timer deadline_;
  alignas(std::max_align_t) std::byte storage_[128];
};

}  // namespace io
