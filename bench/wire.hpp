#pragma once
// HTTP/1.1 requests as the stand-ins read them, and the "input" of their JSON bodies. Reply heads
// and bodies are read with the tests' readers (tests/support/http1_wire.hpp). Kept apart from the
// service's own HTTP code on purpose: the harness must not share the code it measures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/http1_wire.hpp"

namespace bench {

using testing_support::body_decoder;
using testing_support::head_end;
using testing_support::reply_head;

struct request_head {
  std::string method;
  std::string target;
  std::int64_t content_length = -1;
  bool chunked = false;
  bool keep_alive = true;
  std::string ticket;  // X-Vq-User-Ticket, checked by the lookup stand-in
  std::string host;    // Host, which names the lookup of an origin-form request
};

std::optional<request_head> parse_request_head(std::string_view head);
// How a request's body is framed: chunked, or as long as its Content-Length (none without one).
body_decoder request_body(const request_head& h);
// Whether a reply leaves its connection open for the next request.
bool keeps_alive(const reply_head& h);

// The value of the first "input" member of a JSON body, read by plain search: the harness
// writes these bodies itself and only needs the text back.
std::string json_input(std::string_view body);

}  // namespace bench
