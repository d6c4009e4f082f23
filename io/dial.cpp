#include "io/dial.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace io {

namespace {

// One lookup, shared by the coroutine that waits for it and the thread that makes it.
struct lookup {
  lookup(loop& l, std::string h, std::uint16_t p, resolve_function f)
      : home(&l), host(std::move(h)), port(p), how(std::move(f)) {}

  std::mutex m;
  loop* home;  // under m; null once nobody waits: the answer is dropped
  const std::string host;
  const std::uint16_t port;
  const resolve_function how;
  resolved answer;                // written before the answer is posted
  parked_wait* waiter = nullptr;  // on the loop's thread only
};

// The resolver's threads of one io_context. A second thread starts only when a lookup finds the
// first busy, so that one slow name does not hold up every other.
class resolver_service final : public net::execution_context::service {
 public:
  using key_type = resolver_service;
  static inline net::execution_context::id id;

  explicit resolver_service(net::execution_context& ctx) : service(ctx) {}
  ~resolver_service() override { stop(); }

  void submit(std::shared_ptr<lookup> job) {
    std::lock_guard g(m_);
    if (stopping_) return;  // the waiter ends by its until or cancellation
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < max_threads) threads_.emplace_back([this] { run(); });
    wake_.notify_one();
  }

 private:
  static constexpr std::size_t max_threads = 2;

  void shutdown() override { stop(); }

  // Lookups under way finish first (getaddrinfo cannot be interrupted); those queued are dropped.
  void stop() {
    {
      std::lock_guard g(m_);
      stopping_ = true;
      jobs_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  void run() {
    for (;;) {
      std::shared_ptr<lookup> job;
      {
        std::unique_lock lk(m_);
        ++idle_;
        wake_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      answer(*job, job);
    }
  }

  static void answer(lookup& job, const std::shared_ptr<lookup>& keep) {
    {
      std::lock_guard g(job.m);
      if (!job.home) return;  // given up before it started
    }
    resolved r = job.how(job.host, job.port);
    std::lock_guard g(job.m);
    if (!job.home) return;
    job.answer = std::move(r);
    // The loop is alive while home is set: the waiter clears it, under m, before it goes.
    job.home->post_from_thread([keep] {
      if (keep->waiter) keep->waiter->finish({});
    });
  }

  std::mutex m_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<lookup>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Leaves the lookup when the waiting coroutine goes, however it ends.
struct leave_on_exit {
  lookup& job;
  ~leave_on_exit() {
    job.waiter = nullptr;
    std::lock_guard g(job.m);
    job.home = nullptr;
  }
};

error_code lookup_error(int code) {
  switch (code) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return net::error::host_not_found;
    case EAI_AGAIN:
      return net::error::host_not_found_try_again;
    case EAI_MEMORY:
      return net::error::no_memory;
    case EAI_SYSTEM:
      return error_code(errno, boost::system::system_category());
    default:
      return net::error::no_recovery;
  }
}

}  // namespace

resolved resolve_by_system(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) return {lookup_error(rc), {}};
  resolved r;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    net::ip::tcp::endpoint e;
    std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
    e.port(port);
    r.endpoints.push_back(e);
  }
  ::freeaddrinfo(list);
  if (r.endpoints.empty()) r.error = net::error::host_not_found;
  return r;
}

net::awaitable<resolved> resolve(loop& l, std::string host, std::uint16_t port, time_point until,
                                 net::cancellation_slot cancel, resolve_function how) {
  error_code not_literal;
  const auto address = net::ip::make_address(host, not_literal);
  if (!not_literal) co_return resolved{{}, {net::ip::tcp::endpoint(address, port)}};
  auto job = std::make_shared<lookup>(l, std::move(host), port, std::move(how));
  parked_wait wait(l);
  job->waiter = &wait;
  leave_on_exit guard{*job};
  auto& ctx = net::query(l.executor(), net::execution::context);
  net::use_service<resolver_service>(ctx).submit(job);
  auto token = net::as_tuple(net::use_awaitable);
  auto [ec] = co_await net::async_initiate<decltype(token), void(error_code)>(
      [&wait, until, cancel](auto handler) {
        if (cancel.is_connected())
          wait.park(net::bind_cancellation_slot(cancel, std::move(handler)), until);
        else
          wait.park(std::move(handler), until);
      },
      token);
  if (ec) co_return resolved{ec, {}};
  co_return std::move(job->answer);
}

}  // namespace io
