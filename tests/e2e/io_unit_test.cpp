// The service's I/O runs on its own event loop: one epoll set, with deadlines kept on a heap and
// no timer descriptor. A second set, or a timer descriptor, would mean some piece brought back
// Asio's reactor, which nothing in the service runs: its waits would never end.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "tests/e2e/box.hpp"

namespace io_unit {

using namespace std::chrono_literals;
using namespace testing_support;

// How many of the process's descriptors are of each kind ("anon_inode:[eventpoll]", "socket", ...).
std::map<std::string, int> descriptor_kinds(int pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec) continue;
    if (target.starts_with("socket:")) target = "socket";
    ++kinds[target];
  }
  return kinds;
}

class IoUnit : public e2e::BoxTest {};

TEST_F(IoUnit, TheServiceKeepsOneEventSetAndNoTimerDescriptor) {
  server_options at;
  at.address = e2e::modelHost;
  std::string error;
  auto model = stand_in_server::start(at, [](const recorded_request&, wire_channel&) -> handler_result {
    stand_in_reply r;
    r.headers.push_back(header_field{"Content-Type", "audio/wav"});
    r.body = std::string(3000, 'a');
    return r;
  }, &error);
  ASSERT_TRUE(model) << error;
  lookups("demo", "http://" + model->authority() + "/v1", "k1");
  if (HasFatalFailure()) return;
  // With the metrics listener too, and a relay done: every piece that waits has waited.
  auto service = startService({{"SPEECH_METRICS_LISTEN", "127.0.0.1:9464"}});
  auto relayed = say(R"({"input":"hello"})", e2e::ticket, 10s);
  ASSERT_TRUE(relayed && relayed->status() == 200) << service->log();
  raw_connection metrics("127.0.0.1", 9464, 5s);
  ASSERT_TRUE(metrics.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto page = metrics.read_reply();
  ASSERT_TRUE(page && page->status() == 200) << service->log();

  const auto kinds = descriptor_kinds(service->pid());
  std::string seen;
  for (const auto& [kind, n] : kinds) seen += kind + " x" + std::to_string(n) + "\n";
  EXPECT_EQ(kinds.count("anon_inode:[eventpoll]") ? kinds.at("anon_inode:[eventpoll]") : 0, 1) << seen;
  EXPECT_EQ(kinds.count("anon_inode:[timerfd]"), 0u) << seen;
}

}  // namespace io_unit
