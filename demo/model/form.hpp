// Reading a multipart/form-data body held whole in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace demo_model {

struct formPart {
  std::string name;
  std::optional<std::string> fileName;
  std::string_view content;  // points into the body
};

// The boundary parameter of a "multipart/form-data" Content-Type, or nullopt when the type is
// another one or has no usable boundary.
std::optional<std::string> formBoundary(std::string_view contentType);

// The parts of `body`, or nullopt when it is not a well-formed form with that boundary (a part
// without a Content-Disposition name, a missing closing delimiter).
std::optional<std::vector<formPart>> readForm(std::string_view body, std::string_view boundary);

}  // namespace demo_model
