// JSON text output with the escapes browsers can embed safely in HTML.
#pragma once

#include <string>
#include <string_view>

namespace jsonio {

// Appends `text` as a JSON string: quotation mark, backslash and control characters escaped
// (\b \f \n \r \t, others as \u00xx), <, > and & as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 \u2029, each byte that is not part of well-formed UTF-8 as \ufffd, the rest raw.
void append_string(std::string& out, std::string_view text);

struct value;

// Appends `v` as compact JSON: object members in the byte order of their names at every level,
// texts as append_string writes them, numbers as json_number writes them. Deep nesting is written
// without recursion.
void append_value(std::string& out, const value& v);

// The body of an error reply, as the service and the demo's model write it: {"error":"…"} and a
// line end.
std::string error_object(std::string_view message);

}  // namespace jsonio
