/*
 * Builds the JSON error reply, escaping the message because callers put request text in it.
 */
#include "demo/platform/answer.hpp"

#include "json/writer.hpp"

namespace platform {

answer refusal(int status, std::string_view message) {
  std::string body = "{\"error\":";
  jsonio::append_string(body, message);
  body += "}";
  return {status, body};
}

}  // namespace platform
