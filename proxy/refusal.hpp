// A refusal: the status and the fixed message the browser is told when a step of the pipeline
// gives up before the model's reply has begun. Steps return one; the handler writes it.
#pragma once

#include <string_view>
#include <variant>

namespace relay {

struct refusal {
  int status;
  std::string_view message;  // one of the service's fixed texts, never built per request
};

// What a step hands on to the next, or why the request ends there.
template <class T>
using stepResult = std::variant<T, refusal>;

}  // namespace relay
