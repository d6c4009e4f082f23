#include "proxy/forwarder.hpp"

#include <gtest/gtest.h>

namespace {

http1::fields fieldsOf(std::initializer_list<std::pair<const char*, const char*>> list) {
  http1::fields f;
  for (auto [n, v] : list) f.push_back(http1::field{n, v});
  return f;
}

std::vector<std::string> names(const http1::fields& f) {
  std::vector<std::string> out;
  for (const auto& x : f) out.push_back(x.name);
  return out;
}

TEST(Forwarder, HopByHopHeadersAreDropped) {
  auto h = fieldsOf({{"Content-Type", "audio/wav"}, {"Connection", "keep-alive, X-Trace ,, x-other"},
                     {"X-Trace", "1"}, {"X-Other", "2"}, {"Keep-Alive", "timeout=5"}, {"Server", "m"},
                     {"Proxy-Connection", "x"}, {"Te", "trailers"}, {"Upgrade", "h2c"},
                     {"Transfer-Encoding", "chunked"}, {"Trailer", "X-Sum"}, {"Trailer", "X-Two"},
                     {"Proxy-Authenticate", "Basic"}, {"Proxy-Authorization", "x"}, {"Content-Length", "100"}});
  std::string announced = relay::dropHopByHop(h);
  EXPECT_EQ(names(h), (std::vector<std::string>{"Content-Type", "Server", "Content-Length"}));
  EXPECT_EQ(announced, "X-Sum, X-Two");

  auto named = fieldsOf({{"Connection", "Content-Type"}, {"Content-Type", "audio/wav"}});
  relay::dropHopByHop(named);
  EXPECT_TRUE(named.empty());
}

}  // namespace
