// The demo's speech model over HTTP: the voice list and speech synthesis, streamed as the engine
// produces it and, by default, paced at real time as a neural model would deliver it.
#pragma once

#include <cstddef>
#include <string>

#include "demo/model/engine.hpp"
#include "server/server.hpp"

namespace demo_model {

enum class family { plain, qwen3tts };  // qwen3tts also clones a voice from a speaker archive
enum class pace { realtime, fast };

struct serverOptions {
  family kind = family::plain;
  pace speed = pace::realtime;
  std::size_t maxBody = 1024 * 1024;  // larger request bodies get 413
};

constexpr const char* defaultVoice = "en";
constexpr const char* cloneVoice = "dynamic";

class modelServer final : public httpd::handler {
 public:
  modelServer(engine& e, serverOptions options) : engine_(e), options_(options) {}
  httpd::net::awaitable<void> ServeHTTP(httpd::reply& w, httpd::request& r) override;

 private:
  httpd::net::awaitable<void> voices(httpd::reply& w);
  httpd::net::awaitable<void> speech(httpd::reply& w, httpd::request& r);

  engine& engine_;
  serverOptions options_;
};

}  // namespace demo_model
