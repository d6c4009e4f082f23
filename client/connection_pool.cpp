#include "client/connection_pool.hpp"

#include <algorithm>

#include "client/h2_session.hpp"
#include "http/text.hpp"

namespace outbound {

std::string pool_key(const weburl::parsed_url& u, const std::optional<proxy_choice>& proxy) {
  // Host names are compared without regard to case.
  return u.scheme + " " + http1::ascii_lower(u.hostname) + " " + default_port(u) +
         (proxy ? " via " + http1::ascii_lower(proxy->url.host) : "");
}

connection_pool::handover::~handover() {
  if (awaited_in_) awaited_in_->stop_awaiting(key_, *this);
}

connection_pool::~connection_pool() {
  for (auto& [key, list] : awaiting_)
    for (handover* h : list) h->awaited_in_ = nullptr;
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
    c->idle_timer.cancel();
    if (quiet(*c)) {
      c->reused = true;
      return c;
    }
  }
  return nullptr;
}

void connection_pool::put(std::unique_ptr<connection> c) {
  if (c->holds_input()) return;  // closed
  auto& list = idle_[c->key];
  bool room = list.size() < limits_.max_idle_per_host;
  if (handover* h = taker(c->key, room)) {
    c->cancelled = false;
    c->reused = true;
    h->returned = std::move(c);
    if (h->dialling) h->dialling->cancel();
    return;
  }
  if (!room) return;  // closed on return
  std::uint64_t id = c->idle_id = ++next_id_;
  std::weak_ptr<bool> alive = alive_;
  // No one waits on the socket while it idles. A server that closed it, or wrote on it, is
  // noticed when it is taken (see take), or it goes with the idle time.
  c->idle_timer.expires_after(limits_.idle_timeout);
  c->idle_timer.async_wait([this, alive, id](error_code ec) {
    if (!ec && alive.lock()) drop(id);
  });
  c->cancelled = false;
  list.push_back({std::move(c), clock::now()});
  if (++total_ > limits_.max_idle_total) drop_oldest();
}

// The socket is looked at on every reuse, however short the idle: a reply that arrived after
// the one read would otherwise answer the next request. A plain socket's readiness answers
// that without a system call unless its last read filled the buffer.
bool connection_pool::quiet(connection& c) {
  return !c.holds_input() && !c.socket_may_hold_input();
}

void connection_pool::drop(std::uint64_t id) {
  for (auto& [key, list] : idle_)
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->conn->idle_id == id) {
        list.erase(it);
        --total_;
        return;
      }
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

// The oldest exchange not yet dialling; with no idle room, else the oldest one dialling.
connection_pool::handover* connection_pool::taker(const std::string& key, bool idle_room) {
  auto it = awaiting_.find(key);
  if (it == awaiting_.end()) return nullptr;
  auto& list = it->second;
  auto pick = std::find_if(list.begin(), list.end(), [](handover* h) { return !h->dialling; });
  if (pick == list.end() && !idle_room) pick = list.begin();
  if (pick == list.end()) return nullptr;
  handover* h = *pick;
  h->awaited_in_ = nullptr;
  list.erase(pick);
  if (list.empty()) awaiting_.erase(it);
  return h;
}

void connection_pool::await_return(const std::string& key, handover& h) {
  if (h.awaited_in_) stop_awaiting(h.key_, h);
  h.awaited_in_ = this;
  h.key_ = key;
  awaiting_[key].push_back(&h);
}

void connection_pool::stop_awaiting(const std::string& key, handover& h) {
  h.awaited_in_ = nullptr;
  auto it = awaiting_.find(key);
  if (it == awaiting_.end()) return;
  std::erase(it->second, &h);
  if (it->second.empty()) awaiting_.erase(it);
}

std::shared_ptr<h2_session> connection_pool::session_for(const std::string& key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  // The busiest session that still has room, so the others can idle out.
  std::shared_ptr<h2_session> best;
  for (auto& s : it->second)
    if (s->can_open_stream() && (!best || s->open_streams() > best->open_streams())) best = s;
  return best;
}

void connection_pool::add_session(std::shared_ptr<h2_session> s) {
  std::string key = s->key();
  sessions_[key].push_back(std::move(s));
}

void connection_pool::session_ended(const h2_session* s) {
  auto it = sessions_.find(s->key());
  if (it == sessions_.end()) return;
  std::erase_if(it->second, [s](const std::shared_ptr<h2_session>& p) { return p.get() == s; });
  if (it->second.empty()) sessions_.erase(it);
}

void connection_pool::session_idle(const h2_session* s) {
  auto it = sessions_.find(s->key());
  if (it == sessions_.end()) return;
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

std::shared_ptr<net::steady_timer> connection_pool::dial_in_progress(const std::string& key) const {
  auto it = dials_.find(key);
  return it == dials_.end() ? nullptr : it->second;
}

std::shared_ptr<net::steady_timer> connection_pool::dial_started(const std::string& key, net::any_io_executor ex) {
  auto t = std::make_shared<net::steady_timer>(std::move(ex), clock::time_point::max());
  dials_[key] = t;
  return t;
}

void connection_pool::dial_ended(const std::string& key) {
  auto it = dials_.find(key);
  if (it == dials_.end()) return;
  it->second->cancel();
  dials_.erase(it);
}

}  // namespace outbound
