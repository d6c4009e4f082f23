#include "client/connection_pool.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/h2_session.hpp"
#include "http/text.hpp"

namespace outbound {

std::string pool_key(const weburl::parsed_url& u, const std::optional<proxy_choice>& proxy) {
  // Host names are compared without regard to case.
  return u.scheme + " " + http1::ascii_lower(u.hostname) + " " + default_port(u) +
         (proxy ? " via " + http1::ascii_lower(proxy->url.host) : "");
}

connection_pool::waiter::waiter(io::loop& l, std::string key, bool may_be_h2)
    : loop_(l), key_(std::move(key)), may_be_h2_(may_be_h2), wake_(l), return_by_(l) {}

connection_pool::waiter::~waiter() {
  if (!home_) return;
  connection_pool& pool = *home_;
  auto& q = *pool.queues_.at(key_);
  pool.unlink(*this);
  if (h2_dial_) --q.h2_dials;
  // What this one held back or was promised is someone else's now.
  pool.serve(q, h2_dial_);
  pool.tidy(key_);
}

std::shared_ptr<h2_session> connection_pool::waiter::take_session() {
  if (home_) home_->unlink(*this);
  return std::move(h2_);
}

connection_pool::~connection_pool() {
  for (auto& [key, l] : loans_) l->pool = nullptr;
  for (auto& [key, q] : queues_)
    for (waiter* w = q->first; w; w = w->next_) {
      w->home_ = nullptr;
      w->return_by_.disarm();
      if (w->what != waiter::got::nothing) continue;
      w->what = waiter::got::error;
      w->error = net::error::make_error_code(net::error::operation_aborted);
      w->wake_.notify();
    }
  // Sessions outlive the pool only through streams still being read; they must not call back.
  for (auto& [key, list] : sessions_)
    for (auto& s : list) s->detach();
}

std::unique_ptr<connection> connection_pool::take(const std::string& key) {
  auto it = idle_.find(key);
  while (it != idle_.end() && !it->second.empty()) {
    auto c = std::move(it->second.back().conn);
    it->second.pop_back();
    --total_;
    c->idle_timer.disarm();
    c->idle_in = nullptr;
    if (quiet(*c)) {
      c->reused = true;
      lend(*c);
      return c;
    }
  }
  return nullptr;
}

void connection_pool::put(std::unique_ptr<connection> c) {
  c->loan.reset();
  if (c->holds_input()) return;  // closed
  auto& list = idle_[c->key];
  bool room = list.size() < limits_.max_idle_per_host;
  if (waiter* w = taker(c->key, room)) {
    c->cancelled = false;
    c->reused = true;
    c->expires_never();
    if (w->dial) w->dial->cancel();
    lend(*c);
    w->h1 = std::move(c);
    // One that dials stays queued until its dial has ended: that dial may still count.
    if (w->what == waiter::got::nothing) unlink(*w);
    wake(*w, waiter::got::h1);
    tidy(w->key_);
    return;
  }
  if (!room) return;  // closed on return
  // No one waits on the socket while it idles. A server that closed it, or wrote on it, is
  // noticed when it is taken (see take), or it goes with the idle time.
  c->idle_in = this;
  c->idle_timer.arm(io::clock::now() + limits_.idle_timeout, idle_expired, c.get());
  c->cancelled = false;
  list.push_back({std::move(c), clock::now()});
  if (++total_ > limits_.max_idle_total) drop_oldest();
}

void connection_pool::idle_expired(void* c) {
  auto* conn = static_cast<connection*>(c);
  conn->idle_in->drop(conn);
}

// The socket is looked at on every reuse, however short the idle: a reply that arrived after
// the one read would otherwise answer the next request. A plain socket's readiness answers
// that without a system call unless its last read filled the buffer.
bool connection_pool::quiet(connection& c) {
  return !c.holds_input() && !c.socket_may_hold_input();
}

// Destroying the connection from its own timer's callback is fine: the loop touches a fired
// timer no more.
void connection_pool::drop(connection* c) {
  auto& list = idle_[c->key];
  auto it = std::find_if(list.begin(), list.end(), [c](const entry& e) { return e.conn.get() == c; });
  if (it == list.end()) return;
  list.erase(it);
  --total_;
}

void connection_pool::drop_oldest() {
  std::vector<entry>* oldest_list = nullptr;
  std::size_t oldest_index = 0;
  for (auto& [key, list] : idle_)
    for (std::size_t i = 0; i < list.size(); ++i)
      if (!oldest_list || list[i].since < (*oldest_list)[oldest_index].since) {
        oldest_list = &list;
        oldest_index = i;
      }
  if (oldest_list) {
    oldest_list->erase(oldest_list->begin() + static_cast<std::ptrdiff_t>(oldest_index));
    --total_;
  }
}


// ---- the queue ------------------------------------------------------------------------------

// The oldest waiter not dialling; with no idle room, else the oldest one dialling.
connection_pool::waiter* connection_pool::taker(const std::string& key, bool idle_room) {
  queue* q = find_queue(key);
  if (!q) return nullptr;
  for (waiter* w = q->first; w; w = w->next_)
    if (w->what == waiter::got::nothing) return w;
  if (idle_room) return nullptr;
  for (waiter* w = q->first; w; w = w->next_)
    if (w->what == waiter::got::dial) return w;
  return nullptr;
}

connection_pool::queue* connection_pool::find_queue(const std::string& key) {
  auto it = queues_.find(key);
  return it == queues_.end() ? nullptr : it->second.get();
}

void connection_pool::link(queue& q, waiter& w) {
  w.home_ = this;
  w.prev_ = q.last;
  w.next_ = nullptr;
  (q.last ? q.last->next_ : q.first) = &w;
  q.last = &w;
}

void connection_pool::unlink(waiter& w) {
  if (!w.home_) return;
  queue& q = *queues_.at(w.key_);
  (w.prev_ ? w.prev_->next_ : q.first) = w.next_;
  (w.next_ ? w.next_->prev_ : q.last) = w.prev_;
  w.prev_ = w.next_ = nullptr;
  w.home_ = nullptr;
  w.return_by_.disarm();
}

// A queue goes once nobody waits in it and no dial counts in it.
void connection_pool::tidy(const std::string& key) {
  auto it = queues_.find(key);
  if (it != queues_.end() && !it->second->first && it->second->h2_dials == 0) queues_.erase(it);
}

void connection_pool::wake(waiter& w, waiter::got what) {
  w.return_by_.disarm();
  w.what = what;
  w.wake_.notify();
}

std::size_t connection_pool::waiting(const std::string& key) const {
  auto it = queues_.find(key);
  std::size_t n = 0;
  if (it != queues_.end())
    for (waiter* w = it->second->first; w; w = w->next_) ++n;
  return n;
}

bool connection_pool::join(waiter& w) {
  if (auto s = session_for(w.key_)) {
    w.h2_ = std::move(s);
    w.what = waiter::got::h2;
    return true;
  }
  if (auto c = take(w.key_)) {
    w.h1 = std::move(c);
    w.what = waiter::got::h1;
    return true;
  }
  queue& q = queue_of(w);
  link(q, w);
  // Under a burst, exchanges that finish in this pass bring their connections back: the
  // newcomers wait for the end of the pass and take those instead of dialling.
  if (!q.turn.armed()) q.turn.arm(io::clock::now(), turn_came, &q);
  return false;
}

connection_pool::queue& connection_pool::queue_of(waiter& w) {
  auto& q = queues_[w.key_];
  if (!q) {
    q = std::make_unique<queue>(*this, w.key_, w.loop_);
    q->may_be_h2 = w.may_be_h2_;
  }
  return *q;
}

void connection_pool::turn_came(void* context) {
  auto& q = *static_cast<queue*>(context);
  for (waiter* w = q.first; w; w = w->next_) w->turn_passed_ = true;
  connection_pool& pool = q.pool;
  std::string key = q.key;
  pool.serve(q, false);
  pool.tidy(key);
}

net::awaitable<void> connection_pool::acquire(waiter& w, io::time_point until, net::cancellation_slot cancel) {
  if (!join(w)) co_await wait(w, until, cancel);
}

net::awaitable<void> connection_pool::wait(waiter& w, io::time_point until, net::cancellation_slot cancel) {
  while (w.what == waiter::got::nothing) {
    auto [ec] = co_await w.wake_.async_wait(until, net::bind_cancellation_slot(cancel, net::as_tuple(net::use_awaitable)));
    if (w.what != waiter::got::nothing || !ec) continue;
    // The pool may be gone by now: only the waiter knows whether it is still queued.
    if (connection_pool* pool = w.home_) {
      pool->unlink(w);
      pool->serve(*pool->queues_.at(w.key_), false);
      pool->tidy(w.key_);
    }
    w.what = waiter::got::error;
    w.error = ec;
  }
}

void connection_pool::dialled(waiter& w, std::unique_ptr<connection> c, error_code ec, const profile& p) {
  queue* q = find_queue(w.key_);
  if (w.h2_dial_ && q) --q->h2_dials;
  w.h2_dial_ = false;
  w.dial = nullptr;
  const bool served = w.what != waiter::got::dial;  // handed a returning connection meanwhile
  if (!ec && !c) ec = net::error::make_error_code(net::error::operation_aborted);
  const bool h2 = !ec && c->spoken == protocol::h2;
  if (h2) {
    add_session(w, h2_session::start(std::move(c), this, p), served, p.tls_handshake_timeout);
  } else {
    if (!ec && q) q->may_be_h2 = false;
    unlink(w);
    if (!ec && served) {
      c->expires_never();
      put(std::move(c));  // the dial got there too: its connection serves a later exchange
    } else if (!served) {
      w.what = ec ? waiter::got::error : waiter::got::h1;
      w.error = ec;
      if (c) lend(*c);
      w.h1 = std::move(c);
    }
  }
  if ((q = find_queue(w.key_))) {
    // Waiters held back for a dial that ended without HTTP/2 go and dial for themselves.
    serve(*q, !h2);
    tidy(w.key_);
  }
}

void connection_pool::add_session(waiter& w, std::shared_ptr<h2_session> s, bool served,
                                  std::chrono::milliseconds settle) {
  sessions_[w.key_].push_back(s);
  // Its room is that of one stream until the peer's SETTINGS say more; the waiters wait for
  // them, but not for ever from a peer that never sends them.
  if (!s->settings_known()) settle_by_[s.get()] = io::clock::now() + settle;
  queue_of(w).may_be_h2 = true;
  if (served) return unlink(w);
  // Until the dialler takes it, its stream counts against the session's room: one that dialled
  // without a place in the queue (a second try) takes one now.
  w.h2_ = std::move(s);
  w.what = waiter::got::h2;
  if (!w.home_) link(queue_of(w), w);
}

// Oldest first: a session with room, else, once its pass is over and unless a dial or session
// may yet bring room or a connection out may come back, a dial of its own. `dial_all`: every
// waiter whose pass is over and who waits for no connection out dials.
void connection_pool::serve(queue& q, bool dial_all) {
  const bool any_out = out_on(q.key) > 0;  // waking waiters lends no connection
  for (waiter* w = q.first; w; w = w->next_) {
    if (w->what != waiter::got::nothing) continue;
    if (auto s = session_for(q.key)) {
      w->h2_ = std::move(s);  // stays queued, counting against the room, until taken
      wake(*w, waiter::got::h2);
    } else if (w->turn_passed_ && (dial_all || !may_bring_room(q)) && !awaits_return(*w, any_out)) {
      if (q.may_be_h2) {
        w->h2_dial_ = true;
        ++q.h2_dials;
      }
      wake(*w, waiter::got::dial);
    }
  }
}

// The latest time a session of q's key that has not settled holds waiters back; min() if none.
io::time_point connection_pool::settling_until(const queue& q) const {
  io::time_point until = io::time_point::min();
  auto it = sessions_.find(q.key);
  if (it != sessions_.end())
    for (auto& s : it->second)
      if (auto by = settle_by_.find(s.get()); by != settle_by_.end() && !s->settings_known())
        until = std::max(until, by->second);
  return until;
}

// A dial in flight, or a session whose SETTINGS are still awaited, may yet bring room for the
// waiters; for the latter, they are served again once it has had its time.
bool connection_pool::may_bring_room(queue& q) {
  if (q.h2_dials > 0) return true;
  io::time_point until = settling_until(q);
  if (until <= io::clock::now()) return false;
  if (!q.settle.armed()) q.settle.arm(until, serve_again, &q);
  return true;
}

void connection_pool::serve_again(void* context) {
  auto& q = *static_cast<queue*>(context);
  connection_pool& pool = q.pool;
  std::string key = q.key;
  pool.serve(q, false);
  pool.tidy(key);
}

// ---- connections out --------------------------------------------------------------------------

// The lookups behind a burst are short exchanges on kept-alive connections: one out now is most
// likely back before a new one would be dialled, and one dialled instead would find no idle room
// when the others come back, so one of them would be closed. A waiter whose turn came therefore
// waits a little for a return, oldest first, each connection serving one waiter after another.
// A waiter still waiting after return_wait dials: the returns are not keeping up.
bool connection_pool::awaits_return(waiter& w, bool any_out) {
  if (w.return_overdue_ || limits_.return_wait.count() == 0 || !any_out) {
    w.return_by_.disarm();
    return false;
  }
  if (!w.return_by_.armed()) w.return_by_.arm(io::clock::now() + limits_.return_wait, return_overdue, &w);
  return true;
}

void connection_pool::return_overdue(void* context) {
  auto& w = *static_cast<waiter*>(context);
  w.return_overdue_ = true;
  connection_pool& pool = *w.home_;  // disarmed when it leaves the queue
  std::string key = w.key_;
  pool.serve(*pool.queues_.at(key), false);
  pool.tidy(key);
}

// A connection's loan lives as long as the connection, which may outlive the pool: the count is
// shared with it, and the pool tells it when it goes first.
struct connection_pool::loan {
  explicit loan(std::shared_ptr<loans> l) : of(std::move(l)) { ++of->out; }
  ~loan() {
    --of->out;
    if (of->pool) of->pool->loan_ended(*of);
  }
  loan(const loan&) = delete;
  loan& operator=(const loan&) = delete;
  std::shared_ptr<loans> of;
};

void connection_pool::lend(connection& c) {
  auto& l = loans_[c.key];
  if (!l) l = std::make_shared<loans>(loans{this, c.key, 0});
  c.loan = std::make_shared<loan>(l);
}

// Called from wherever the connection ends, inside a pool call or not: the waiters are looked at
// again from the loop.
void connection_pool::loan_ended(loans& l) {
  if (queue* q = find_queue(l.key); q && !q->recount.armed()) q->recount.arm(io::clock::now(), serve_again, q);
  if (auto it = loans_.find(l.key); l.out == 0 && it != loans_.end() && it->second.get() == &l) loans_.erase(it);
}

std::size_t connection_pool::out_on(const std::string& key) const {
  auto it = loans_.find(key);
  return it == loans_.end() ? 0 : it->second->out;
}

// Waiters woken for `s` that have not yet opened their stream on it.
std::size_t connection_pool::promised(const h2_session& s) const {
  auto it = queues_.find(s.key());
  std::size_t n = 0;
  if (it != queues_.end())
    for (waiter* w = it->second->first; w; w = w->next_)
      if (w->what == waiter::got::h2 && w->h2_.get() == &s) ++n;
  return n;
}

// ---- HTTP/2 sessions ------------------------------------------------------------------------

std::shared_ptr<h2_session> connection_pool::session_for(const std::string& key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  // The busiest session that still has room, so the others can idle out.
  std::shared_ptr<h2_session> best;
  for (auto& s : it->second)
    if (s->room() > promised(*s) && (!best || s->open_streams() > best->open_streams())) best = s;
  return best;
}

void connection_pool::session_ended(const h2_session* s) {
  auto it = sessions_.find(s->key());
  if (it == sessions_.end()) return;
  std::erase_if(it->second, [s](const std::shared_ptr<h2_session>& p) { return p.get() == s; });
  if (it->second.empty()) sessions_.erase(it);
  settle_by_.erase(s);
  session_room(s);  // the waiters it held back may dial now
}

void connection_pool::session_room(const h2_session* s) {
  if (s->settings_known()) settle_by_.erase(s);
  std::string key = s->key();
  if (queue* q = find_queue(key)) {
    serve(*q, false);
    tidy(key);
  }
}

void connection_pool::session_idle(const h2_session* s) {
  auto it = sessions_.find(s->key());
  if (it == sessions_.end() || promised(*s) > 0) return;
  std::size_t idle = 0;
  for (auto& p : it->second)
    if (p->open_streams() == 0) ++idle;
  if (idle <= limits_.max_idle_per_host) return;
  // Found by pointer: closing it removes it from the list.
  for (auto& p : it->second)
    if (p.get() == s) {
      auto keep = p;
      keep->close();
      return;
    }
}

}  // namespace outbound
