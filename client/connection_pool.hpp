// The pool of connections a client keeps between exchanges, by key (scheme, host, port and proxy):
// idle HTTP/1.1 connections, at most a few per host and a bounded number in all, each closed when
// it idles too long and checked for a server's close before reuse; the HTTP/2 connections, each
// shared by many exchanges at once; and, per key, one queue of the exchanges waiting for either.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "client/pool.hpp"
#include "client/transport.hpp"
#include "io/event.hpp"
#include "io/timer.hpp"

namespace outbound {

struct pool_limits {
  std::size_t max_idle_total = 100;
  std::size_t max_idle_per_host = 2;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
  // How long a waiter with no connection at hand waits for one of its key's connections out on
  // an exchange to come back, before it dials; zero: it never waits for one.
  std::chrono::milliseconds return_wait = std::chrono::milliseconds(2);
};

// Connections are shared by exchanges to the same scheme, host and port through the same proxy.
std::string pool_key(const weburl::parsed_url& u, const std::optional<proxy_choice>& proxy);

class connection_pool final : public pool {
 public:
  explicit connection_pool(pool_limits limits) : limits_(limits) {}
  ~connection_pool();
  connection_pool(const connection_pool&) = delete;
  connection_pool& operator=(const connection_pool&) = delete;

  // An exchange's place in the pool: it lives in the exchange's frame, and leaving the frame
  // takes it out of its key's queue, whatever it was waiting for. What the pool gave it lands here.
  class waiter {
   public:
    enum class got { nothing, h1, h2, dial, error };

    // `may_be_h2`: a connection dialled for this key may turn out to speak HTTP/2 (https).
    waiter(io::loop& l, std::string key, bool may_be_h2);
    ~waiter();
    waiter(const waiter&) = delete;
    waiter& operator=(const waiter&) = delete;

    got what = got::nothing;
    std::unique_ptr<connection> h1;  // an idle one, one handed back meanwhile, or its own dial's
    error_code error;                // got::error: the deadline passed or the exchange was cancelled
    // While this waiter dials: the connection being dialled, cancelled when the pool hands over
    // a returning one instead.
    connection* dial = nullptr;

    // The HTTP/2 session given (got::h2); until taken it counts against the session's room.
    std::shared_ptr<h2_session> take_session();
    const std::string& key() const { return key_; }
    bool queued() const { return home_ != nullptr; }

   private:
    friend class connection_pool;
    io::loop& loop_;
    std::string key_;
    bool may_be_h2_;
    io::event wake_;
    std::shared_ptr<h2_session> h2_;
    connection_pool* home_ = nullptr;  // while in its key's queue
    waiter* prev_ = nullptr;
    waiter* next_ = nullptr;
    bool turn_passed_ = false;  // has waited out the pass it came in
    bool h2_dial_ = false;      // its dial counts as one that may bring HTTP/2
    io::timer return_by_;       // armed while it waits for a connection out to come back
    bool return_overdue_ = false;
  };

  // Gives `w`, in order: an HTTP/2 session with room; a quiet idle connection; else a place in
  // its key's queue until one of those comes or it is its turn to dial (got::dial, and then
  // dialled() must follow), or `until` passes or `cancel` fires (got::error). Its turn comes at
  // the end of the pass it came in, or, while its key has HTTP/1.1 connections out on exchanges,
  // once none came back for it within pool_limits::return_wait. A waiter that dials stays
  // queued: a connection that comes back while no idle room is left for it is handed to the
  // dialling waiter instead, and its dial cancelled.
  net::awaitable<void> acquire(waiter& w, io::time_point until, net::cancellation_slot cancel = {});
  // acquire in two halves: what there is now (true when `w` got it), else a place at the end of
  // its key's queue; then the wait in it.
  bool join(waiter& w);
  net::awaitable<void> wait(waiter& w, io::time_point until, net::cancellation_slot cancel = {});
  // The dial of `w` ended: with `c` (nullptr or ec on failure) an HTTP/1.1 connection or an
  // HTTP/2 session (made with `p`), which goes to `w` unless it was already handed one.
  void dialled(waiter& w, std::unique_ptr<connection> c, error_code ec, const profile& p);

  // An idle HTTP/1.1 connection for `key`, or nullptr. One that the server has closed, or sent
  // anything on (a stale reply must never be read as the answer to the next request), is closed
  // instead of handed out.
  std::unique_ptr<connection> take(const std::string& key);
  // Hands `c` to a waiter of its key, or keeps it, or closes it when the limits say so, or when
  // it holds input: bytes after the reply it carried, in its buffer or its TLS engine, are
  // nobody's reply.
  void put(std::unique_ptr<connection> c) override;
  std::size_t idle_count() const { return total_; }
  // The waiters in `key`'s queue, dialling or not.
  std::size_t waiting(const std::string& key) const;

  void session_ended(const h2_session* s) override;
  void session_idle(const h2_session* s) override;
  void session_room(const h2_session* s) override;

  std::chrono::milliseconds idle_timeout() const override { return limits_.idle_timeout; }

 private:
  struct entry {
    std::unique_ptr<connection> conn;
    clock::time_point since;
  };
  struct queue {
    queue(connection_pool& p, std::string k, io::loop& l)
        : pool(p), key(std::move(k)), turn(l), settle(l), recount(l) {}
    connection_pool& pool;
    std::string key;
    waiter* first = nullptr;  // oldest
    waiter* last = nullptr;
    std::size_t h2_dials = 0;  // dials in flight that may bring HTTP/2
    bool may_be_h2 = false;    // the last dial here did not end as HTTP/1.1
    io::timer turn;            // the end of the pass the newest waiters came in
    io::timer settle;          // when sessions not yet settled stop holding waiters back
    io::timer recount;         // a connection out came back or went: who waits for one, again
  };
  // A key's HTTP/1.1 connections out on exchanges. Each carries a loan (connection::loan) that
  // counts it until it comes back through put or goes; it may go after the pool.
  struct loans {
    connection_pool* pool;
    std::string key;
    std::size_t out = 0;
  };
  struct loan;

  // An HTTP/2 connection for `key` with room for one more stream than it was promised, or nullptr.
  std::shared_ptr<h2_session> session_for(const std::string& key);
  // Open, and nothing has arrived on it anywhere.
  static bool quiet(connection& c);
  void drop(connection* c);
  void drop_oldest();
  static void idle_expired(void* c);

  queue* find_queue(const std::string& key);
  queue& queue_of(waiter& w);
  void add_session(waiter& w, std::shared_ptr<h2_session> s, bool served, std::chrono::milliseconds settle);
  waiter* taker(const std::string& key, bool idle_room);
  void link(queue& q, waiter& w);
  void unlink(waiter& w);
  void tidy(const std::string& key);
  void wake(waiter& w, waiter::got what);
  std::size_t promised(const h2_session& s) const;
  io::time_point settling_until(const queue& q) const;
  bool may_bring_room(queue& q);
  void serve(queue& q, bool dial_all);
  static void turn_came(void* q);
  static void serve_again(void* q);
  // `c` goes out on an exchange; it counts until it comes back or goes.
  void lend(connection& c);
  void loan_ended(loans& l);
  std::size_t out_on(const std::string& key) const;
  // Whether `w` waits for one of its key's connections out (`any_out`) to come back.
  bool awaits_return(waiter& w, bool any_out);
  static void return_overdue(void* w);

  pool_limits limits_;
  std::map<std::string, std::vector<entry>> idle_;
  std::size_t total_ = 0;
  std::map<std::string, std::vector<std::shared_ptr<h2_session>>> sessions_;
  std::map<std::string, std::unique_ptr<queue>> queues_;
  // Sessions whose peer's SETTINGS have not come yet, and until when they hold waiters back.
  std::map<const h2_session*, io::time_point> settle_by_;
  std::map<std::string, std::shared_ptr<loans>> loans_;
};

}  // namespace outbound
