/*
 * Parses multipart/form-data in two steps: formBoundary() takes the boundary out of the
 * Content-Type value, and readForm() uses it to cut the body into parts. Both read name=value
 * lists through eachParameter(), which undoes quoting. Names and file names are copied, while a
 * part's content stays a view, so the body must outlive the parts. Any syntax error gives nullopt
 * for the whole input, never a partial result.
 */
#include "demo/model/form.hpp"

#include <cctype>

namespace demo_model {

namespace {

bool equalsFolded(std::string_view a, std::string_view b) {
  // The casts below keep bytes above 127 from reaching tolower as negative values, which is
  // undefined.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after the first ';' of a header value: name=value or name="quoted\"value".
// Calls take(name, value) for each; false when the syntax is broken.
template <class Take>
bool eachParameter(std::string_view value, Take take) {
  // A value without ';' has no parameters and counts as well formed.
  std::size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    // A trailing ';' with nothing after it is accepted.
    if (at == value.size()) break;
    const std::size_t eq = value.find('=', at);
    if (eq == std::string_view::npos) return false;
    const std::string_view name = trim(value.substr(at, eq - at));
    std::string v;
    at = eq + 1;
    if (at < value.size() && value[at] == '"') {
      ++at;
      bool closed = false;
      while (at < value.size()) {
        char c = value[at++];
        if (c == '\\' && at < value.size()) {
          // A backslash makes the next character literal, so "a\"b" yields a"b and does not end
          // the string.
          v.push_back(value[at++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          v.push_back(c);
        }
      }
      if (!closed) return false;
      // Whatever stands between the closing quote and the next ';' is skipped.
      at = value.find(';', at);
    } else {
      const std::size_t semi = value.find(';', at);
      v = trim(value.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at));
      at = semi;
    }
    take(name, std::move(v));
  }
  return true;
}

}  // namespace

std::optional<std::string> formBoundary(std::string_view contentType) {
  const std::string_view type = trim(contentType.substr(0, contentType.find(';')));
  if (!equalsFolded(type, "multipart/form-data")) return std::nullopt;
  std::optional<std::string> boundary;
  if (!eachParameter(contentType, [&](std::string_view name, std::string v) {
        // When the parameter is repeated, the last one wins.
        if (equalsFolded(name, "boundary")) boundary = std::move(v);
      }))
    return std::nullopt;
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

std::optional<std::vector<formPart>> readForm(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  const std::string next = "\r\n" + delimiter;
  // The first delimiter opens the body, or ends a preamble.
  std::size_t at;
  if (body.starts_with(delimiter)) {
    at = delimiter.size();
  } else {
    at = body.find(next);
    if (at == std::string_view::npos) return std::nullopt;
    at += next.size();
  }
  std::vector<formPart> parts;
  // At the top of each round, at is just past a delimiter. With boundary X, "--X" is followed
  // either by "--", which ends the form, or by a line end and another part.
  for (;;) {
    if (body.substr(at).starts_with("--")) return parts;  // the closing delimiter
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (!body.substr(at).starts_with("\r\n")) return std::nullopt;
    at += 2;
    // The search starts two bytes back, at the line end just passed, so a part with no header
    // lines is recognised too. headEnd is then at - 2 and headers is empty, not a negative length.
    const std::size_t headEnd = body.find("\r\n\r\n", at - 2);
    if (headEnd == std::string_view::npos) return std::nullopt;
    formPart part;
    bool named = false;
    // Keeps the line end of the last header, so each line in the loop is closed by one.
    std::string_view headers = body.substr(at, headEnd + 2 - at);
    while (!headers.empty()) {
      const std::size_t eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      // Other headers, such as a part's own Content-Type, need a colon but are otherwise ignored.
      if (!equalsFolded(trim(line.substr(0, colon)), "content-disposition")) continue;
      const std::string_view value = trim(line.substr(colon + 1));
      if (!equalsFolded(trim(value.substr(0, value.find(';'))), "form-data")) return std::nullopt;
      if (!eachParameter(value, [&](std::string_view name, std::string v) {
            if (equalsFolded(name, "name")) {
              part.name = std::move(v);
              named = true;
            } else if (equalsFolded(name, "filename")) {
              part.fileName = std::move(v);
            }
          }))
        return std::nullopt;
    }
    if (!named) return std::nullopt;
    const std::size_t contentStart = headEnd + 4;
    // The line end before the delimiter belongs to the delimiter, so "hi\r\n--X" has the content
    // "hi". Line ends within the content are kept.
    const std::size_t contentEnd = body.find(next, contentStart);
    if (contentEnd == std::string_view::npos) return std::nullopt;
    part.content = body.substr(contentStart, contentEnd - contentStart);
    parts.push_back(std::move(part));
    at = contentEnd + next.size();
  }
}

}  // namespace demo_model
