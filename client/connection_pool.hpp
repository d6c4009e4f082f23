// The pool of connections a client keeps between exchanges, by key (scheme, host, port and proxy):
// idle HTTP/1.1 connections, at most a few per host and a bounded number in all, each closed when
// it idles too long and checked for a server's close before reuse; and the HTTP/2 connections,
// each shared by many exchanges at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/pool.hpp"
#include "client/transport.hpp"

namespace outbound {

struct pool_limits {
  std::size_t max_idle_total = 100;
  std::size_t max_idle_per_host = 2;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
};

// Connections are shared by exchanges to the same scheme, host and port through the same proxy.
std::string pool_key(const weburl::parsed_url& u, const std::optional<proxy_choice>& proxy);

class connection_pool final : public pool {
 public:
  explicit connection_pool(pool_limits limits) : limits_(limits) {}
  ~connection_pool();
  connection_pool(const connection_pool&) = delete;
  connection_pool& operator=(const connection_pool&) = delete;

  // An idle HTTP/1.1 connection for `key`, or nullptr. One that the server has closed, or sent
  // anything on (a stale reply must never be read as the answer to the next request), is closed
  // instead of handed out.
  std::unique_ptr<connection> take(const std::string& key);
  // Keeps `c`, or hands it to an exchange waiting for its key (see handover), or closes it when
  // the limits say so, or when it holds input: bytes after the reply it carried, in its buffer or
  // its TLS engine, are nobody's reply.
  void put(std::unique_ptr<connection> c) override;

  // An exchange about to dial `key` takes an HTTP/1.1 connection that comes back meanwhile
  // instead; once it dials on `dialling`, only one the pool would close for want of idle room
  // (the dial is then cancelled). The handed connection lands in `returned`. Waiting ends with
  // stop_awaiting, whatever happened, or when the handover goes away (its exchange ended).
  struct handover {
    handover() = default;
    ~handover();
    handover(const handover&) = delete;
    handover& operator=(const handover&) = delete;
    connection* dialling = nullptr;
    std::unique_ptr<connection> returned;

   private:
    friend class connection_pool;
    connection_pool* awaited_in_ = nullptr;  // while listed there
    std::string key_;
  };
  void await_return(const std::string& key, handover& h);
  void stop_awaiting(const std::string& key, handover& h);
  std::size_t idle_count() const { return total_; }

  // An HTTP/2 connection for `key` that can open one more stream now, or nullptr.
  std::shared_ptr<h2_session> session_for(const std::string& key);
  void add_session(std::shared_ptr<h2_session> s);
  void session_ended(const h2_session* s) override;
  void session_idle(const h2_session* s) override;

  // While a connection that may turn out to speak HTTP/2 is being opened, other exchanges to the
  // same key wait for it instead of opening connections of their own. The timer is cancelled when
  // the dial ends, however it ends.
  std::shared_ptr<net::steady_timer> dial_in_progress(const std::string& key) const;
  std::shared_ptr<net::steady_timer> dial_started(const std::string& key, net::any_io_executor ex);
  void dial_ended(const std::string& key) override;

  std::chrono::milliseconds idle_timeout() const override { return limits_.idle_timeout; }

 private:
  struct entry {
    std::unique_ptr<connection> conn;
    clock::time_point since;
  };

  // Open, and nothing has arrived on it anywhere.
  static bool quiet(connection& c);
  handover* taker(const std::string& key, bool idle_room);
  void drop(std::uint64_t id);
  void drop_oldest();

  pool_limits limits_;
  std::map<std::string, std::vector<entry>> idle_;
  std::size_t total_ = 0;
  std::uint64_t next_id_ = 0;
  std::map<std::string, std::vector<std::shared_ptr<h2_session>>> sessions_;
  std::map<std::string, std::shared_ptr<net::steady_timer>> dials_;
  std::map<std::string, std::vector<handover*>> awaiting_;  // oldest first
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace outbound
