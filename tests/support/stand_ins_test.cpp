// Smoke test of the stand-ins: the pieces end-to-end tests combine work together.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "tests/support/stand_in_proxy.hpp"
#include "tests/support/stand_in_server.hpp"
#include "tests/support/test_pki.hpp"

namespace testing_support {
namespace {

// A blocking loopback client whose every read gives up after 5 s, independent of the code it checks.
class loopback_client {
 public:
  explicit loopback_client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~loopback_client() { ::close(fd_); }
  loopback_client(const loopback_client&) = delete;
  loopback_client& operator=(const loopback_client&) = delete;

  int fd() const { return fd_; }
  bool send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything through the first `needle`; what arrived before a close or time-out otherwise.
  std::string read_through(std::string_view needle) {
    for (;;) {
      if (auto at = pending_.find(needle); at != std::string::npos) {
        std::string out = pending_.substr(0, at + needle.size());
        pending_.erase(0, out.size());
        return out;
      }
      char buf[4096];
      ssize_t n = connected_ ? ::recv(fd_, buf, sizeof buf, 0) : -1;
      if (n <= 0) return std::exchange(pending_, {});
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string pending_;
};

struct tls_exchange {
  std::string connect_reply;
  bool verified = false;
  std::string reply;
};

// CONNECT through the proxy, TLS trusting `ca_file` alone, then one GET read to the close.
tls_exchange get_through_tunnel(std::uint16_t proxy_port, const std::string& host, const std::string& ca_file) {
  tls_exchange out;
  loopback_client client(proxy_port);
  if (!client.send("CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host +
                   ":443\r\nProxy-Authorization: Basic dTpwdw==\r\n\r\n"))
    return out;
  out.connect_reply = client.read_through("\r\n\r\n");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) return out;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set_fd(ssl.get(), client.fd());
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  SSL_set1_host(ssl.get(), host.c_str());
  if (SSL_connect(ssl.get()) == 1) {
    out.verified = SSL_get_verify_result(ssl.get()) == X509_V_OK;
    std::string request = "GET /api/v1/deployments HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char buf[4096];
    for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) out.reply.append(buf, static_cast<std::size_t>(n));
  }
  ERR_clear_error();
  return out;
}

TEST(StandIns, TlsStandInBehindConnectVerifiesWithTheTestCaOnly) {
  temp_dir dir("standins");
  ASSERT_FALSE(dir.path().empty());
  std::string error;
  auto pki = test_pki::create(dir.path(), &error);
  ASSERT_TRUE(pki) << error;
  const std::string host = "tts.mybox.ondrel.home";
  auto leaf = pki->issue("pod", {host, "127.0.0.1"}, issuer::trusted, &error);
  ASSERT_TRUE(leaf) << error;
  server_options tls;
  tls.cert_file = leaf->cert_path;
  tls.key_file = leaf->key_path;
  auto server = stand_in_server::start(
      tls,
      [](const recorded_request&, wire_channel&) -> handler_result {
        return stand_in_reply{.headers = {{"Content-Type", "application/json"}}, .body = "[]"};
      },
      &error);
  ASSERT_TRUE(server) << error;
  proxy_options options;
  options.routes[host + ":443"] = endpoint{"127.0.0.1", server->port()};
  auto proxy = stand_in_proxy::start(options, &error);
  ASSERT_TRUE(proxy) << error;

  auto trusted = get_through_tunnel(proxy->port(), host, pki->ca_path());
  EXPECT_EQ(trusted.connect_reply, "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_TRUE(trusted.verified);
  EXPECT_EQ(trusted.reply, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]");
  // The same certificate must fail against a CA that did not sign it, or "verified" above means nothing.
  auto untrusted = get_through_tunnel(proxy->port(), host, pki->untrusted_ca_path());
  EXPECT_FALSE(untrusted.verified);
  EXPECT_EQ(untrusted.reply, "");

  ASSERT_TRUE(proxy->wait_for_requests(2, 5s));
  EXPECT_EQ(proxy->requests()[0].raw_head, "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host +
                                               ":443\r\nProxy-Authorization: Basic dTpwdw==\r\n\r\n");
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].raw_head, "GET /api/v1/deployments HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(seen[0].tls_server_name, host);
}

TEST(StandIns, AbsoluteFormIsRecordedRawAndForwardedInOriginForm) {
  std::string error;
  // A chunked reply with a pause in it: the proxy has to follow the framing, not wait for a close.
  auto server = stand_in_server::start(
      {},
      [](const recorded_request&, wire_channel& ch) -> handler_result {
        bool sent = ch.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("[")) && ch.pause(50ms) &&
                    ch.send(chunk("]") + "0\r\n\r\n");
        return scripted{.keep_alive = sent};
      },
      &error);
  ASSERT_TRUE(server) << error;
  proxy_options options;
  options.routes["config-db.lumasong.ondrel.internal:80"] = endpoint{"127.0.0.1", server->port()};
  auto proxy = stand_in_proxy::start(options, &error);
  ASSERT_TRUE(proxy) << error;

  const std::string head =
      "GET http://config-db.lumasong.ondrel.internal/_zkt/ext/db/lumasong-config?limit=1 HTTP/1.1\r\n"
      "Host: config-db.lumasong.ondrel.internal\r\nProxy-Authorization: Basic dTpwdw==\r\nX-Vq-User-Id: 42\r\n\r\n";
  loopback_client client(proxy->port());
  ASSERT_TRUE(client.send(head));
  EXPECT_EQ(client.read_through("0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n[\r\n1\r\n]\r\n0\r\n\r\n");
  // The connection stays usable, and an authority without a route is refused.
  ASSERT_TRUE(client.send("GET http://elsewhere.invalid/ HTTP/1.1\r\nHost: elsewhere.invalid\r\n\r\n"));
  EXPECT_TRUE(client.read_through("\r\n\r\n").starts_with("HTTP/1.1 502 "));

  ASSERT_TRUE(proxy->wait_for_requests(2, 5s));
  auto asked = proxy->requests();
  EXPECT_EQ(asked[0].raw_head, head);
  EXPECT_EQ(asked[1].target, "http://elsewhere.invalid/");
  auto forwarded = server->requests();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].raw_head,
            "GET /_zkt/ext/db/lumasong-config?limit=1 HTTP/1.1\r\nHost: config-db.lumasong.ondrel.internal\r\n"
            "X-Vq-User-Id: 42\r\n\r\n");
}

}  // namespace
}  // namespace testing_support
