#include "proxy/pipeline.hpp"

#include "proxy/diagnostics.hpp"

namespace relay {

namespace {
constexpr std::string_view speechPath = "/audio-api/speech";
}  // namespace

net::awaitable<void> inferenceProxy::ServeHTTP(httpd::reply& w, httpd::request& r) {
  if (r.path() != speechPath || r.method() != "POST") {
    co_await failure(w, 404, "Unknown speech endpoint");
    co_return;
  }
  speechDiag diag;

  const std::string* userID = r.header("X-VQ-User-ID");
  if (userID == nullptr || userID->empty()) {
    co_await failure(w, 401, "请先登录Tirrel");
    co_return;
  }

  // The settings lookup is not wired in yet: every identified request ends where that lookup
  // would fail.
  co_await failure(w, 502, "无法读取音频插件设置");
}

}  // namespace relay
