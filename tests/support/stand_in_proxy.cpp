/*
 * Acts as an HTTP proxy on top of stand_in_server, which calls handle() for each request. CONNECT
 * goes to tunnel(), which answers and then relays raw bytes; an absolute target is rewritten to
 * origin form, sent upstream, and its reply streamed back by relay_reply(). Destinations come from
 * the route table instead of name resolution, so an authority without a route gets the fallback or
 * a 502. The table and the bytes sent after a tunnel opens can change while requests run, and
 * routes_mutex_ guards both.
 */
#include "tests/support/stand_in_proxy.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace testing_support {

namespace {

constexpr std::size_t max_reply_head = 10 * 1024 * 1024;
constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";

stand_in_reply bad_gateway() { return stand_in_reply{.status = 502, .close = true}; }

struct absolute_target {
  std::string authority;  // host:port, the port filled in
  std::string origin_form;
};

std::optional<absolute_target> split_absolute(std::string_view target) {
  constexpr std::string_view scheme = "http://";
  if (target.size() <= scheme.size() || !iequals_ascii(target.substr(0, scheme.size()), scheme)) return std::nullopt;
  target.remove_prefix(scheme.size());
  auto end = target.find_first_of("/?#");
  std::string authority(target.substr(0, end));
  std::string_view rest = end == std::string_view::npos ? std::string_view() : target.substr(end);
  if (authority.empty()) return std::nullopt;
  // An IPv6 literal is full of colons, so only one right after the closing bracket marks a port:
  // "[::1]" becomes "[::1]:80".
  bool has_port =
      authority.front() == '[' ? authority.find("]:") != std::string::npos : authority.find(':') != std::string::npos;
  if (!has_port) authority += ":80";
  std::string origin = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  return absolute_target{std::move(authority), std::move(origin)};
}

// The client's head as the target gets it: origin form, without the lines meant for the proxy.
std::string origin_form_head(const recorded_request& req, const std::string& origin) {
  std::string_view raw = req.raw_head;
  auto eol = raw.find('\n');
  // The rewritten request line keeps the line ending the client used, CR LF or a bare LF, as the
  // remaining lines do.
  std::string out = req.method + " " + origin + " " + req.version + (eol > 0 && raw[eol - 1] == '\r' ? "\r\n" : "\n");
  for (auto pos = eol + 1; pos < raw.size();) {
    auto next = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, next == std::string_view::npos ? next : next - pos + 1);
    pos = next == std::string_view::npos ? raw.size() : next + 1;
    // The closing empty line has no colon, so the whole line is taken as the name, matches neither
    // header and is copied, which keeps the head terminated.
    std::string_view name = line.substr(0, line.find(':'));
    if (!iequals_ascii(name, "Proxy-Authorization") && !iequals_ascii(name, "Proxy-Connection")) out += line;
  }
  return out;
}

int status_of(std::string_view head) {
  auto space = head.find(' ');
  int code = 0;
  // Needs three characters after the first space: in "HTTP/1.1 200 OK" the space is at 8 and the
  // digits are at 9 to 11. A shorter head gives 0.
  if (space == std::string_view::npos || head.size() < space + 4) return 0;
  std::from_chars(head.data() + space + 1, head.data() + space + 4, code);
  return code;
}

bool relay_exact(wire_channel& from, wire_channel& to, std::size_t n) {
  while (n > 0) {
    // Asks for no more than the n bytes still owed, so that whatever follows the body is left for
    // the next read.
    auto part = from.read_some(no_limit, n);
    if (!part || !to.send(*part)) return false;
    n -= part->size();
  }
  return true;
}

bool relay_line(wire_channel& from, wire_channel& to, std::string& line) {
  auto got = from.read_line(max_line_bytes);
  if (!got || !to.send(*got)) return false;
  line = std::move(*got);
  return true;
}

// Copies the framing unchanged while following it, so extensions and trailers reach the client as
// sent. For "3", "abc" and their line ends, relay_line() passes the size line, relay_exact() the 3
// bytes, and relay_line() the line end after them.
bool relay_chunked(wire_channel& from, wire_channel& to) {
  for (std::string line;;) {
    if (!relay_line(from, to, line)) return false;
    auto size = chunk_size(line);
    if (!size) return false;
    if (*size == 0) {
      // After the zero chunk come trailer lines, if any, then an empty line; at least that one
      // must be read before the reply is over.
      do {
        if (!relay_line(from, to, line)) return false;
      } while (line != "\r\n" && line != "\n");
      return true;
    }
    if (!relay_exact(from, to, *size) || !relay_line(from, to, line)) return false;
  }
}

void relay_until_close(wire_channel& from, wire_channel& to) {
  while (auto part = from.read_some(no_limit))
    if (!to.send(*part)) return;
}

// Streams the target's reply, interim replies included, to the client as it arrives. True when the
// client connection can carry another request afterwards.
bool relay_reply(wire_channel& up, wire_channel& client, std::string head, bool head_request) {
  for (;;) {
    if (!client.send(head)) return false;
    int status = status_of(head);
    auto fields = parse_header_fields(head);
    // An interim reply has no body and is followed by another head. A 101 is excluded because it
    // is final: the connection then leaves HTTP, so it is also not reusable.
    if (status >= 100 && status < 200 && status != 101) {
      auto next = up.read_head(max_reply_head);
      if (!next) return false;
      head = std::move(*next);
      continue;
    }
    auto connection = find_header(fields, "Connection");
    bool reusable = status != 101 && !(connection && has_token(*connection, "close"));
    // These replies end at the head even if they carry a Content-Length; waiting for a body would
    // hang, since the reads have no time limit.
    if (head_request || status < 200 || status == 204 || status == 304) return reusable;
    auto te = find_header(fields, "Transfer-Encoding");
    if (te && has_token(*te, "chunked")) return relay_chunked(up, client) && reusable;
    auto cl = find_header(fields, "Content-Length");
    // Transfer-Encoding overrides Content-Length, so the length counts only without it. A transfer
    // coding other than chunked falls through to reading until the close.
    if (!te && cl) {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      // The whole value must be a number: parsing "5, 5" stops after the first digit, and the
      // client connection is given up.
      return ec == std::errc() && end == cl->data() + cl->size() && relay_exact(up, client, n) && reusable;
    }
    relay_until_close(up, client);  // framed by the close alone, so the client connection ends with it
    return false;
  }
}

}  // namespace

stand_in_proxy::stand_in_proxy(proxy_options options) : options_(std::move(options)) {}

stand_in_proxy::~stand_in_proxy() = default;

std::unique_ptr<stand_in_proxy> stand_in_proxy::start(proxy_options options, std::string* error) {
  std::unique_ptr<stand_in_proxy> proxy(new stand_in_proxy(std::move(options)));
  server_options listen_on;
  listen_on.address = proxy->options_.address;
  listen_on.port = proxy->options_.port;
  // The handler keeps a raw pointer, which stays valid when the unique_ptr is moved because the
  // proxy itself stays at the same heap address.
  proxy->server_ = stand_in_server::start(
      listen_on, [p = proxy.get()](const recorded_request& r, wire_channel& c) { return p->handle(r, c); }, error);
  if (!proxy->server_) return nullptr;
  return proxy;
}

void stand_in_proxy::set_route(const std::string& authority, endpoint to) {
  std::lock_guard lock(routes_mutex_);
  options_.routes[authority] = std::move(to);
}

void stand_in_proxy::set_after_established(std::string bytes) {
  std::lock_guard lock(routes_mutex_);
  after_established_ = std::move(bytes);
}

std::optional<endpoint> stand_in_proxy::route(const std::string& authority) const {
  std::lock_guard lock(routes_mutex_);
  auto it = options_.routes.find(authority);
  if (it == options_.routes.end()) return std::nullopt;
  // Returns a copy, so the caller can connect without the lock while set_route() replaces the
  // entry.
  return it->second;
}

handler_result stand_in_proxy::handle(const recorded_request& request, wire_channel& client) const {
  if (request.method == "CONNECT") return tunnel(request, client);
  auto target = split_absolute(request.target);
  if (!target) return stand_in_reply{.status = 400, .close = true};
  auto to = route(target->authority);
  if (!to) return options_.fallback ? options_.fallback(request, client) : bad_gateway();
  auto up = client.connect(to->host, to->port);
  if (!up || !up->send(origin_form_head(request, target->origin_form)) || !up->send(request.raw_body))
    return bad_gateway();
  auto head = up->read_head(max_reply_head);
  // Up to here nothing has been sent to the client, so a failure can still become a 502. Once
  // relay_reply() starts, a failure can only end the connection.
  if (!head) return bad_gateway();
  auto connection = request.header("Connection");
  bool client_keeps = !(connection && has_token(*connection, "close"));
  // The client connection is kept only if the reply was relayed whole and neither side asked for a
  // close.
  return scripted{relay_reply(*up, client, std::move(*head), request.method == "HEAD") && client_keeps};
}

handler_result stand_in_proxy::tunnel(const recorded_request& request, wire_channel& client) const {
  auto to = route(request.target);
  if (!to) return bad_gateway();
  auto up = client.connect(to->host, to->port);
  if (!up) return bad_gateway();
  std::string reply(established);
  {
    // The extra bytes are copied under the lock but sent after it is released, so a slow client
    // cannot block set_route(). They go out in the same send as the reply head, which lets tests
    // check that a client does not lose early tunnel data.
    std::lock_guard lock(routes_mutex_);
    reply += after_established_;
  }
  if (client.send(reply)) client.relay(*up);
  return scripted{};
}

}  // namespace testing_support
