// A complete small reply, as the platform's pure request functions produce it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct answer {
  int status = 200;
  std::string body;  // JSON
  bool operator==(const answer&) const = default;
};

// {"error": message}
answer refusal(int status, std::string_view message);

}  // namespace platform
