/*
 * Serialises a tree of values as compact JSON, appended to one string. The walk calls enter to
 * write the comma, the member name and a scalar or opening bracket, and leave to write the closing
 * bracket. Names, texts and error messages share one escaping routine, which also turns invalid
 * UTF-8 into U+FFFD.
 */
#include "json/writer.hpp"

#include "base/utf8.hpp"
#include "json/number.hpp"
#include "json/value.hpp"

#include <vector>

namespace jsonio {

namespace {

const char* short_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    // JSON does not require these three escapes; they keep a text from forming tags or entities
    // when the output is placed inside HTML.
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    default: return nullptr;
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      if (const char* e = short_escape(c)) {
        out.append(e);
      } else if (c < 0x20) {
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      text.remove_prefix(1);
      continue;
    }
    std::size_t n = utf8::sequence_length(text);
    if (n == 0) {
      // Consuming one byte keeps the loop moving and gives each invalid byte its own replacement.
      out.append("\\ufffd");
      n = 1;
    } else if (text.substr(0, n) == "\xE2\x80\xA8") {
      // Valid raw in JSON, but older JavaScript ends a line here inside string literals.
      out.append("\\u2028");
    } else if (text.substr(0, n) == "\xE2\x80\xA9") {
      out.append("\\u2029");
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  out.push_back('"');
}

namespace {

struct json_visitor {
  std::string& out;
  void enter(const value& v, const std::string* name, bool first) {
    if (!first) out += ',';
    if (name) {
      append_string(out, *name);
      out += ':';
    }
    switch (v.type) {
      case value::kind::null: out += "null"; break;
      case value::kind::boolean: out += v.flag ? "true" : "false"; break;
      case value::kind::number: out += json_number(v.number); break;
      case value::kind::text: append_string(out, v.text); break;
      case value::kind::list: out += '['; break;
      case value::kind::object: out += '{'; break;
    }
  }
  // The walk leaves only lists and objects, so whatever is not a list closes as an object.
  void leave(const value& v) { out += v.type == value::kind::list ? ']' : '}'; }
};

}  // namespace

void append_value(std::string& out, const value& v) { walk(v, json_visitor{out}); }

std::string error_object(std::string_view message) {
  std::string body = "{\"error\":";
  append_string(body, message);
  body.append("}\n");
  return body;
}

}  // namespace jsonio
