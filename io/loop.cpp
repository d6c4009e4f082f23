#include "io/loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/version.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "io/wait.hpp"

// The own driver counts on io_context::poll() making no system call while the context has no
// Asio I/O object, which holds for the versions below (the scheduler makes its reactor task only
// when an I/O object asks for one). Another version needs that checked again, and the test that
// the service keeps one event set and no timer descriptor run on it.
#if BOOST_ASIO_VERSION != 102600 && BOOST_ASIO_VERSION != 102802
#error "io/loop.cpp: check the own driver's use of io_context::poll() against this Asio version"
#endif

namespace io {

namespace {

constexpr int batch_size = 256;

std::uint64_t key_of(std::uint32_t index, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32) | index;
}

}  // namespace

void timer::arm(time_point at, callback fn, void* context) {
  disarm();
  at_ = at;
  fn_ = fn;
  context_ = context;
  loop_.insert(*this);
}

void timer::disarm() {
  if (armed()) loop_.erase(*this);
}

// Registered like a socket, edge-triggered: a write to the eventfd while it holds a count
// makes no new event, so the count is read back before the queue is taken.
class loop::remote_queue final : public event_sink {
 public:
  explicit remote_queue(loop& l) : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    int error = 0;
    l.add(fd_, EPOLLIN | EPOLLET, *this, error);
    if (error != 0) {
      ::close(fd_);
      throw std::system_error(error, std::system_category(), "epoll_ctl");
    }
  }
  ~remote_queue() { ::close(fd_); }

  void push(std::function<void()> fn) {
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = queued_.empty();
      queued_.push_back(std::move(fn));
    }
    // Later pushes find the loop already woken for this batch.
    if (first) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
    }
  }

  void on_events(std::uint32_t) override {
    std::uint64_t count;
    [[maybe_unused]] const auto n = ::read(fd_, &count, sizeof count);
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queued_);
    }
    for (auto& fn : batch) fn();
  }
  void on_turn() override {}

 private:
  int fd_;
  std::mutex mutex_;
  std::vector<std::function<void()>> queued_;
};

loop::loop(net::any_io_executor executor)
    : executor_(std::move(executor)), epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_fd_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  remote_ = std::make_unique<remote_queue>(*this);
}

loop::~loop() {
  remote_.reset();
  ::close(epoll_fd_);
}

void loop::post_from_thread(std::function<void()> fn) { remote_->push(std::move(fn)); }

std::uint64_t loop::add(int fd, std::uint32_t events, event_sink& sink, int& error) {
  std::uint32_t index;
  if (free_slots_.empty()) {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    index = free_slots_.back();
    free_slots_.pop_back();
  }
  slot& s = slots_[index];
  s.sink = &sink;
  const std::uint64_t key = key_of(index, s.generation);
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  error = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
  if (error != 0) remove(key);
  return key;
}

loop::slot* loop::live(std::uint64_t key) {
  slot& s = slots_[static_cast<std::uint32_t>(key)];
  return s.sink != nullptr && s.generation == static_cast<std::uint32_t>(key >> 32) ? &s : nullptr;
}

void loop::remove(std::uint64_t key) {
  slot* s = live(key);
  if (s == nullptr) return;
  s->sink = nullptr;
  ++s->generation;
  free_slots_.push_back(static_cast<std::uint32_t>(key));
}

int loop::modify(int fd, std::uint64_t key, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

void loop::requeue(std::uint64_t key) {
  turns_.push_back(key);
  if (turns_.size() == 1 && turn_wanted_) turn_wanted_();
}

void loop::link(parked_wait& w) {
  w.prev_ = nullptr;
  w.next_ = parked_;
  if (parked_ != nullptr) parked_->prev_ = &w;
  parked_ = &w;
}

void loop::unlink(parked_wait& w) {
  if (w.prev_ != nullptr)
    w.prev_->next_ = w.next_;
  else
    parked_ = w.next_;
  if (w.next_ != nullptr) w.next_->prev_ = w.prev_;
  w.prev_ = w.next_ = nullptr;
}

void loop::abandon_parked() {
  // Dropping one handler may destroy other waits (a coroutine's frame owns its sockets), so
  // the list is read again each time.
  while (parked_ != nullptr) parked_->abandon();
}

void loop::give_turns() {
  turns_now_.clear();
  turns_now_.swap(turns_);
  for (const std::uint64_t key : turns_now_)
    if (slot* s = live(key)) s->sink->on_turn();
}

void loop::pass(int timeout_ms) {
  epoll_event events[batch_size];
  const int n = ::epoll_wait(epoll_fd_, events, batch_size, turns_.empty() ? timeout_ms : 0);
  for (int i = 0; i < n; ++i)
    if (slot* s = live(events[i].data.u64)) s->sink->on_events(events[i].events);
  // After this pass's events, so that the sockets they woke go before the ones that yielded.
  give_turns();
  fire_due(clock::now());
}

void loop::fire_due(time_point now) {
  while (!heap_.empty() && heap_.front()->at_ <= now) {
    timer& t = *heap_.front();
    erase(t);
    t.fn_(t.context_);
  }
}

void loop::insert(timer& t) {
  heap_.push_back(&t);
  t.index_ = heap_.size() - 1;
  sift_up(t.index_);
  if (heap_.front() == &t && earlier_deadline_) earlier_deadline_();
}

void loop::erase(timer& t) {
  const std::size_t i = t.index_;
  timer* last = heap_.back();
  heap_.pop_back();
  t.index_ = timer::unarmed;
  if (last == &t) return;
  place(i, last);
  sift_up(i);
  sift_down(last->index_);
}

void loop::place(std::size_t i, timer* t) {
  heap_[i] = t;
  t->index_ = i;
}

void loop::sift_up(std::size_t i) {
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!before(i, parent)) return;
    timer* t = heap_[i];
    place(i, heap_[parent]);
    place(parent, t);
    i = parent;
  }
}

void loop::sift_down(std::size_t i) {
  for (;;) {
    std::size_t least = i;
    for (std::size_t child = 2 * i + 1; child <= 2 * i + 2 && child < heap_.size(); ++child)
      if (before(child, least)) least = child;
    if (least == i) return;
    timer* t = heap_[i];
    place(i, heap_[least]);
    place(least, t);
    i = least;
  }
}

// The driver's handlers hold its state, so one still queued when the driver goes finds it
// stopped instead of dangling.
struct nested_driver::state : std::enable_shared_from_this<state> {
  state(loop& l, net::io_context& ctx) : owner(l), epoll(ctx, l.epoll_fd()), wake(ctx) {}

  void watch() {
    epoll.async_wait(net::posix::descriptor_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (self->stopped || ec) return;
      // Events beyond one batch stay ready in the set; the next wait's re-arm sees them.
      self->owner.pass(0);
      self->watch();
    });
  }

  // The Asio timer follows the heap's earliest entry; a wait it cancels ends with an error.
  void follow_earliest() {
    if (owner.timers_armed() == 0) {
      wake.cancel();
      return;
    }
    wake.expires_at(owner.earliest());
    wake.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (self->stopped || ec) return;
      self->owner.fire_due(clock::now());
      self->follow_earliest();
    });
  }

  // A turn asked for runs a pass of its own, queued behind the handlers ready now.
  void take_turns() {
    net::post(epoll.get_executor(), [self = shared_from_this()] {
      if (!self->stopped) self->owner.pass(0);
    });
  }

  loop& owner;
  net::posix::stream_descriptor epoll;
  net::steady_timer wake;
  bool stopped = false;
};

nested_driver::nested_driver(loop& l, net::io_context& ctx) : state_(std::make_shared<state>(l, ctx)) {
  state_->watch();
  l.on_earlier_deadline([s = state_.get()] { s->follow_earliest(); });
  l.on_turn_wanted([s = state_.get()] { s->take_turns(); });
  state_->follow_earliest();
}

nested_driver::~nested_driver() {
  state_->stopped = true;
  state_->owner.on_earlier_deadline(nullptr);
  state_->owner.on_turn_wanted(nullptr);
  state_->wake.cancel();
  state_->epoll.cancel();
  state_->epoll.release();  // the descriptor is the loop's
}

int own_driver::timeout_ms(time_point until) const {
  const time_point wake = std::min(until, loop_.earliest());
  if (wake == no_deadline) return -1;
  const auto now = clock::now();
  if (wake <= now) return 0;
  // Rounded up: waking before the deadline would cost a pass that finds nothing due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return ms > 86'400'000 ? 86'400'000 : static_cast<int>(ms);
}

void own_driver::run_once(time_point until) {
  ctx_.poll();
  if (ctx_.stopped()) return;
  loop_.pass(timeout_ms(until));
  ctx_.poll();
}

void own_driver::run() {
  while (!ctx_.stopped()) {
    ctx_.poll();
    if (ctx_.stopped()) break;
    loop_.pass(timeout_ms(no_deadline));
  }
}

namespace {

// One loop per io_context. The driver goes when the context shuts down, before the handlers
// still queued are destroyed; the loop stays until the context itself goes, so that a socket
// closed by one of those handlers still finds it.
class loop_service final : public net::execution_context::service {
 public:
  using key_type = loop_service;
  static inline net::execution_context::id id;

  explicit loop_service(net::execution_context& ctx) : service(ctx) {}

  loop& own(const net::any_io_executor& ex) {
    if (!loop_) loop_ = std::make_unique<loop>(ex);
    return *loop_;
  }

  loop& get(const net::any_io_executor& ex) {
    if (!loop_) {
      loop_ = std::make_unique<loop>(ex);
      driver_ = std::make_unique<nested_driver>(*loop_, static_cast<net::io_context&>(context()));
    }
    return *loop_;
  }

 private:
  void shutdown() override {
    if (loop_) loop_->abandon_parked();
    driver_.reset();
  }

  std::unique_ptr<loop> loop_;
  std::unique_ptr<nested_driver> driver_;
};

}  // namespace

loop& loop_for(const net::any_io_executor& ex) {
  auto& ctx = net::query(ex, net::execution::context);
  return net::use_service<loop_service>(ctx).get(ex);
}

loop& own_loop(net::io_context& ctx) { return net::use_service<loop_service>(ctx).own(ctx.get_executor()); }

}  // namespace io
