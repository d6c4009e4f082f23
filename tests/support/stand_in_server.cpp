/*
 * Runs scripted HTTP/1.1 connections: net_ hands each accepted socket to serve, which wraps it in
 * a wire_channel, completes TLS if configured, and calls serve_one until that returns false.
 * serve_one reads a head, parses it, reads the body it announces, records the request, and only
 * then asks the handler for a reply or lets it write one through the channel. Reads share one
 * buffer, in_: fill appends to it and take removes from its front, so bytes received beyond one
 * item wait for the next read. Waits also watch stop_fd_, which is how stopping the server ends a
 * blocked connection.
 */
#include "tests/support/stand_in_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <utility>

namespace testing_support {

namespace {

using namespace sockets;

std::string_view without_eol(std::string_view line) {
  // The LF goes first because the CR is at the back only once the LF is gone; a line ending in a
  // bare LF loses just that.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<header_field> parse_field_line(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return header_field{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))};
}

// Index just past the empty line that ends a request's head, or npos. A stand-in records whatever
// a client sends, so a bare LF ends a line too.
std::size_t request_head_end(std::string_view s) {
  // For "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, a CR follows at 16 and an LF at 17, so the
  // result is 18, the length of the whole head.
  for (auto i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

bool parse_head(const std::string& head, recorded_request& req) {
  // Dropping them here makes raw_head begin with the request line, which the search for its first
  // LF below relies on.
  auto start = head.find_first_not_of("\r\n");  // empty lines before a request line are allowed
  req.raw_head = start == std::string::npos ? head : head.substr(start);
  std::string_view line = without_eol(std::string_view(req.raw_head).substr(0, req.raw_head.find('\n')));
  // Splitting at the first and the last space keeps inner spaces in the target: "GET /a b
  // HTTP/1.1" gives "/a b". With a single space both searches find the same one, and the line is
  // refused.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  req.headers = parse_header_fields(req.raw_head);
  // The fields are filled before this check, so a refused request is still recorded with the parts
  // that were found.
  return !req.method.empty() && !req.target.empty() && req.version.starts_with("HTTP/");
}

// The two failures end differently in serve_one: malformed is answered with a 400, broken ends the
// connection without a reply.
enum class body_status { ok, malformed, broken };

bool read_into(wire_channel& ch, std::size_t n, recorded_request& req) {
  while (n > 0) {
    // Asking for at most n bytes keeps the subtraction below from wrapping and leaves what follows
    // the body in the channel.
    auto part = ch.read_some(no_limit, n);
    if (!part) return false;
    n -= part->size();
    req.body += *part;
    req.raw_body += *part;
  }
  return true;
}

// Reads up to and including the empty line that ends a chunked body. A line without a colon stays
// in raw_body but adds no trailer.
body_status read_trailers(wire_channel& ch, recorded_request& req) {
  for (;;) {
    auto line = ch.read_line(max_line_bytes);
    if (!line) return body_status::broken;
    req.raw_body += *line;
    if (without_eol(*line).empty()) return body_status::ok;
    if (auto field = parse_field_line(without_eol(*line))) req.trailers.push_back(std::move(*field));
  }
}

body_status read_chunked(wire_channel& ch, recorded_request& req, std::size_t max) {
  for (;;) {
    auto line = ch.read_line(max_line_bytes);
    if (!line) return body_status::broken;
    req.raw_body += *line;
    auto size = chunk_size(*line);
    // Each size is checked before its data is read, so the body never exceeds max and the
    // subtraction cannot wrap. With max 10 and 6 bytes read, a chunk of 5 is refused because only
    // 4 are left.
    if (!size || *size > max - req.body.size()) return body_status::malformed;
    if (*size == 0) return read_trailers(ch, req);
    if (!read_into(ch, *size, req)) return body_status::broken;
    // Chunk data is followed by its own line end; any other text there means that the announced
    // size and the data disagree.
    auto end = ch.read_line(max_line_bytes);
    if (!end) return body_status::broken;
    req.raw_body += *end;
    if (!without_eol(*end).empty()) return body_status::malformed;
  }
}

body_status read_body(wire_channel& ch, recorded_request& req, std::size_t max) {
  // Transfer-Encoding is looked at first, so a Content-Length beside it is ignored. A list such as
  // "gzip, chunked" is refused, as only the single coding is decoded.
  if (auto te = req.header("Transfer-Encoding")) {
    if (!iequals_ascii(trim_ows(*te), "chunked")) return body_status::malformed;
    req.chunked = true;
    return read_chunked(ch, req, max);
  }
  auto cl = req.header("Content-Length");
  // Without either header there is no body, and the next bytes on the connection belong to the
  // next request.
  if (!cl) return body_status::ok;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
  // The number must fill the whole value: "12a" stops early, "-1" does not parse as unsigned, and
  // a number too large for size_t sets ec.
  if (cl->empty() || ec != std::errc() || end != cl->data() + cl->size() || n > max) return body_status::malformed;
  return read_into(ch, n, req) ? body_status::ok : body_status::broken;
}

bool wants_keep_alive(const recorded_request& req) {
  auto connection = req.header("Connection");
  // HTTP/1.0 connections close unless the client asks otherwise; later versions stay open unless
  // it asks for a close.
  if (req.version == "HTTP/1.0") return connection && has_token(*connection, "keep-alive");
  return !(connection && has_token(*connection, "close"));
}

// The reply's bytes; `delimited` tells whether the peer can see where it ends without a close.
std::string render(const stand_in_reply& r, bool head_request, bool& delimited) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                    (r.reason.empty() ? std::string(reason_phrase(r.status)) : r.reason) + "\r\n";
  for (const auto& h : r.headers) out += h.name + ": " + h.value + "\r\n";
  bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
  // Framing headers given by the test are left as they are, even when they contradict the body, so
  // a wrong length can be scripted.
  bool framed = find_header(r.headers, "Content-Length") || find_header(r.headers, "Transfer-Encoding");
  if (r.content_length && !framed && !bodiless) {
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    framed = true;
  }
  if (r.close) out += "Connection: close\r\n";
  out += "\r\n";
  // A reply to HEAD keeps the Content-Length of the body it leaves out.
  if (!head_request) out += r.body;
  // When this is false, as for a body without any framing header, serve_one ends the connection,
  // and that end marks the end of the body.
  delimited = framed || bodiless || head_request;
  return out;
}

// A client that offers only other protocols still gets HTTP/1.1, as from a server that ignores ALPN.
int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void*) {
  return alpn_offered("http/1.1", in, inlen, out, outlen) ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::size_t recorded_request::header_count(std::string_view name) const {
  // Repeated fields count separately, and the case of the name does not matter.
  auto named = [&](const header_field& f) { return iequals_ascii(f.name, name); };
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), named));
}

// ---- wire_channel ----

wire_channel::~wire_channel() { close(); }

// Resetting both fields makes a second call harmless, which matters because the destructor calls
// this again after reset or close_gracefully. The TLS object is freed while its descriptor is
// still open.
void wire_channel::close() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  ssl_ = nullptr;
  fd_ = -1;
}

bool wire_channel::accept_tls(std::chrono::milliseconds limit) { return sockets::accept_tls(ssl_, fd_, stop_fd_, limit); }

// Makes one attempt and never waits itself; the want results tell the caller which readiness to
// poll for. A TLS read can ask for writability, so the direction cannot be assumed.
wire_channel::io wire_channel::try_read(char* buf, std::size_t cap, std::size_t& got) {
  got = 0;
  if (fd_ < 0 || eof_) return io::closed;
  if (ssl_) {
    // SSL_get_error also consults the thread's error queue, where a leftover entry could turn a
    // plain want_read into a failure.
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buf, cap, &got) == 1) return io::done;
    switch (SSL_get_error(ssl_, 0)) {
      case SSL_ERROR_WANT_READ: return io::want_read;
      case SSL_ERROR_WANT_WRITE: return io::want_write;
      case SSL_ERROR_ZERO_RETURN: return io::closed;
      default: return io::failed;
    }
  }
  ssize_t n = ::recv(fd_, buf, cap, 0);
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    return io::done;
  }
  if (n == 0) return io::closed;
  // An interrupted call counts as want_read, so the caller simply polls and tries again.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? io::want_read : io::failed;
}

wire_channel::io wire_channel::try_write(std::string_view bytes, std::size_t& put) {
  put = 0;
  if (fd_ < 0) return io::failed;
  if (ssl_) {
    ERR_clear_error();
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) == 1) return io::done;
    int e = SSL_get_error(ssl_, 0);
    return e == SSL_ERROR_WANT_READ ? io::want_read : e == SSL_ERROR_WANT_WRITE ? io::want_write : io::failed;
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could end
  // the test process.
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n >= 0) {
    put = static_cast<std::size_t>(n);
    return io::done;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? io::want_write : io::failed;
}

wire_channel::fill_result wire_channel::fill(steady::time_point deadline) {
  char buf[16384];
  for (;;) {
    std::size_t got = 0;
    // Reading comes before waiting because OpenSSL may already hold decrypted bytes that poll on
    // the socket would not show.
    io r = try_read(buf, sizeof buf, got);
    if (r == io::done) {
      in_.append(buf, got);
      return fill_result::data;
    }
    if (r == io::closed || r == io::failed) {
      eof_ = true;
      return fill_result::closed;
    }
    auto w = wait_fd(fd_, r == io::want_read ? POLLIN : POLLOUT, stop_fd_, deadline);
    if (w == wait_result::timeout) return fill_result::timeout;
    // A stop reports closed but leaves eof_ unset, which lets wait_closed tell it from a real
    // close by the peer.
    if (w == wait_result::stopped) return fill_result::closed;
  }
}

std::string wire_channel::take(std::size_t n) {
  std::string out = in_.substr(0, n);
  in_.erase(0, n);
  return out;
}

bool wire_channel::send(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t put = 0;
    io r = try_write(bytes, put);
    if (r == io::done) {
      bytes.remove_prefix(put);
      continue;
    }
    if (r == io::failed || r == io::closed) return false;
    // After a want result `bytes` is unchanged, so the next attempt passes the same buffer, as
    // OpenSSL expects of a repeated write.
    if (wait_fd(fd_, r == io::want_read ? POLLIN : POLLOUT, stop_fd_, steady::time_point::max()) != wait_result::ready)
      return false;
  }
  return true;
}

bool wire_channel::pause(std::chrono::milliseconds d) {
  // Only the stop descriptor is polled, so running into the time-out is the successful case. The
  // fixed deadline keeps an interrupted poll from lengthening the sleep.
  pollfd p{stop_fd_, POLLIN, 0};
  auto deadline = deadline_after(d);
  for (;;) {
    int r = ::poll(&p, 1, poll_timeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r == 0;
  }
}

std::optional<std::string> wire_channel::read_some(std::chrono::milliseconds limit, std::size_t max) {
  // The limit matters only when nothing is buffered, and buffered bytes are still handed out after
  // the peer has closed. With 10 bytes held and max 4, this call returns 4 and leaves 6.
  if (in_.empty()) {
    auto r = fill(deadline_after(limit));
    if (r == fill_result::closed) return std::nullopt;
    if (r == fill_result::timeout) return std::string();
  }
  return take(std::min(max, in_.size()));
}

std::optional<std::string> wire_channel::read_head(std::size_t max, std::chrono::milliseconds limit) {
  // One deadline covers the whole head, so a peer that sends it byte by byte gains no extra time.
  auto deadline = deadline_after(limit);
  for (;;) {
    if (auto end = request_head_end(in_); end != std::string::npos)
      return end <= max ? std::optional(take(end)) : std::nullopt;
    if (in_.size() > max || fill(deadline) != fill_result::data) return std::nullopt;
  }
}

std::optional<std::string> wire_channel::read_line(std::size_t max, std::chrono::milliseconds limit) {
  auto deadline = deadline_after(limit);
  for (;;) {
    // The limit includes the LF: with max 4, "abc\n" has its LF at 3 and passes, while "abcd\n"
    // has it at 4 and is refused.
    if (auto nl = in_.find('\n'); nl != std::string::npos) return nl < max ? std::optional(take(nl + 1)) : std::nullopt;
    if (in_.size() > max || fill(deadline) != fill_result::data) return std::nullopt;
  }
}

bool wire_channel::wait_closed(std::chrono::milliseconds limit) {
  auto deadline = deadline_after(limit);
  for (;;) {
    if (eof_) return true;
    // Data keeps the loop going and stays in in_; a time-out or a stop returns false here because
    // neither sets eof_.
    if (fill(deadline) != fill_result::data) return eof_;
  }
}

// Moves everything this side has ready over to `to`. False when the relay has to stop.
bool wire_channel::pump(wire_channel& to, bool& open) {
  char buf[16384];
  for (;;) {
    std::size_t got = 0;
    switch (try_read(buf, sizeof buf, got)) {
      case io::done:
        if (!to.send(std::string_view(buf, got))) return false;
        // Reading goes on until nothing is ready, since relay polls the sockets next and would not
        // see bytes left inside OpenSSL.
        continue;
      case io::want_read:
      case io::want_write: return true;
      case io::closed:
        eof_ = true;
        // Only this direction has ended: the other side learns of it through a half-close, and
        // true lets relay carry on with the opposite direction.
        open = false;
        to.shutdown_write();
        return true;
      case io::failed:
        eof_ = true;
        open = false;
        to.reset();
        return false;
    }
  }
}

void wire_channel::relay(wire_channel& other) {
  // pump reads past in_, so bytes already buffered on either side have to go first or they would
  // be lost or arrive late.
  if (!in_.empty() && !other.send(take(in_.size()))) return;
  if (!other.in_.empty() && !send(other.take(other.in_.size()))) return;
  bool mine_open = !eof_;
  bool theirs_open = !other.eof_;
  // A side that ended before the relay began is never pumped, so its end of stream is passed on
  // here.
  if (!mine_open) other.shutdown_write();
  if (!theirs_open) shutdown_write();
  while (mine_open || theirs_open) {
    if (mine_open && !pump(other, mine_open)) return;
    if (theirs_open && !other.pump(*this, theirs_open)) return;
    // poll skips negative descriptors. An ended side left in the set would stay readable and make
    // this loop spin.
    pollfd p[3] = {{stop_fd_, POLLIN, 0}, {mine_open ? fd_ : -1, POLLIN, 0}, {theirs_open ? other.fd_ : -1, POLLIN, 0}};
    // The flags are tested again because the pumps may just have ended both directions; an endless
    // poll would then wake only for a stop.
    if ((mine_open || theirs_open) && ::poll(p, 3, -1) < 0 && errno != EINTR) return;
    if (p[0].revents) return;
  }
}

void wire_channel::shutdown_write() {
  // Only the sending direction ends here; input can still be read afterwards, which
  // close_gracefully and relay depend on.
  if (fd_ < 0) return;
  if (ssl_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // best effort close_notify; the TCP end below is what matters
  }
  ::shutdown(fd_, SHUT_WR);
}

bool wire_channel::end_with(std::string_view bytes) {
  if (fd_ < 0) return false;
  // The cork has to be on before the send, or the last bytes could leave in a segment of their own
  // ahead of the FIN.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  bool sent = send(bytes);
  shutdown_write();  // flushes what the cork held, with the FIN
  return sent;
}

void wire_channel::end_without_close_notify() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void wire_channel::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close discard unsent data and send a reset. Afterwards
  // is_open is false, so serve_one reads no further request.
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

void wire_channel::close_gracefully(std::chrono::milliseconds linger) {
  if (fd_ < 0) return;
  shutdown_write();
  // The deadline is fixed before draining, so a peer that keeps sending cannot hold the connection
  // open beyond `linger`.
  auto deadline = deadline_after(linger);
  while (fill(deadline) == fill_result::data) in_.clear();
  close();
}

std::string wire_channel::server_name() const {
  const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
  return name ? name : "";
}

std::unique_ptr<wire_channel> wire_channel::connect(const std::string& host, std::uint16_t port,
                                                    std::chrono::milliseconds limit) const {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!make_sockaddr(strip_brackets(host), port, ss, len)) return nullptr;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The channel owns the descriptor from here on, so the early returns below close it.
  std::unique_ptr<wire_channel> out(new wire_channel(fd, nullptr, stop_fd_));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS || wait_fd(fd, POLLOUT, stop_fd_, deadline_after(limit)) != wait_result::ready)
      return nullptr;
    int err = 0;
    socklen_t err_len = sizeof err;
    // A socket becomes writable when a connection attempt fails too; only SO_ERROR tells the
    // outcomes apart.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) return nullptr;
  }
  set_no_delay(fd);
  return out;
}

// ---- stand_in_server ----

stand_in_server::stand_in_server(server_options options, request_handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  options_.address = strip_brackets(options_.address);
}

std::unique_ptr<stand_in_server> stand_in_server::start(server_options options, request_handler handler,
                                                        std::string* error) {
  std::unique_ptr<stand_in_server> server(new stand_in_server(std::move(options), std::move(handler)));
  auto failure = server->net_.open(server->options_.address, server->options_.port, server->options_.cert_file,
                                   server->options_.key_file, select_http11);
  if (failure) {
    if (error) *error = *failure;
    return nullptr;
  }
  // Threads start only after the listener opened and the object is complete. The raw pointer stays
  // valid because the object lives on the heap and its destructor stops net_ first.
  server->net_.start([s = server.get()](int fd, std::size_t number) { s->serve(fd, number); });
  return server;
}

// Stopping in the destructor's body means that the members are all still alive while the
// connection threads finish.
stand_in_server::~stand_in_server() { net_.stop(); }

std::string stand_in_server::authority() const {
  return authority_of(options_.address, net_.port() ? net_.port() : options_.port);
}

void stand_in_server::serve(int fd, std::size_t number) {
  // The channel takes over the descriptor at once, so a failed handshake below closes it by
  // returning; such a connection is counted but records no request.
  std::unique_ptr<wire_channel> channel(new wire_channel(fd, nullptr, net_.stop_fd()));
  if (net_.tls()) {
    channel->ssl_ = SSL_new(net_.tls());
    if (!channel->ssl_ || SSL_set_fd(channel->ssl_, fd) != 1 || !channel->accept_tls(options_.tls_handshake_limit)) {
      ++tls_failures_;
      return;
    }
  }
  const std::string server_name = channel->server_name();
  while (serve_one(*channel, number, server_name)) {
  }
  channel->close_gracefully(options_.close_linger);
}

// Handles one request and returns whether another may follow on this connection.
bool stand_in_server::serve_one(wire_channel& channel, std::size_t number, const std::string& server_name) {
  auto head = channel.read_head(options_.max_head_bytes);
  // A client that closes between requests ends here, as does one whose head is too long; neither
  // leaves a record.
  if (!head) return false;
  recorded_request req;
  req.connection = number;
  req.tls_server_name = server_name;
  req.head_at = steady::now();
  body_status body = parse_head(*head, req) ? read_body(channel, req, options_.max_body_bytes) : body_status::malformed;
  req.body_at = steady::now();
  req.complete = body == body_status::ok;
  // Recording comes before the handler runs, so a request whose reply is still being held back
  // already counts for wait_for_requests.
  requests_.add(req);
  if (body == body_status::malformed)
    channel.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  if (body != body_status::ok) return false;

  // The handler is fetched anew for each request, so set_handler also affects connections that are
  // already open. Without a handler the reply is an empty 200.
  request_handler handler = handler_.get();
  handler_result outcome = handler ? handler(req, channel) : handler_result(stand_in_reply{});
  if (const auto* s = std::get_if<scripted>(&outcome)) return s->keep_alive && channel.is_open();
  const auto& reply = std::get<stand_in_reply>(outcome);
  bool delimited = false;
  if (!channel.send(render(reply, req.method == "HEAD", delimited))) return false;
  // All three must hold: a framed reply to an HTTP/1.0 request without keep-alive still ends the
  // connection.
  return delimited && !reply.close && wants_keep_alive(req);
}

void stand_in_server::set_handler(request_handler handler) { handler_.set(std::move(handler)); }

std::vector<recorded_request> stand_in_server::requests() const { return requests_.all(); }

bool stand_in_server::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return requests_.wait_for(n, timeout);
}

}  // namespace testing_support
