/*
 * Builds a form body in one string, under a boundary that random_boundary can draw from the
 * kernel. text_part and file_part both start with begin_part, which writes the delimiter, then add
 * their header lines, an empty line and the content byte for byte. finish writes the closing
 * delimiter and moves the string out, so it comes after the last part.
 */
#include "http/multipart.hpp"

#include <sys/random.h>

#include <cerrno>

namespace http1 {

std::optional<std::string> random_boundary() {
  unsigned char bytes[30];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so each turn fills the rest from bytes + got. A
    // call interrupted by a signal is repeated; another failure gives up rather than use a partly
    // filled array.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

std::string quote_form_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string form_writer::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

// Every part but the first starts on a new line: the CR LF ending a part's content belongs to the
// delimiter after it.
void form_writer::begin_part() {
  if (!body_.empty()) body_ += "\r\n";
  body_ += "--" + boundary_ + "\r\n";
}

void form_writer::text_part(std::string_view name, std::string_view content) {
  begin_part();
  body_ += "Content-Disposition: form-data; name=\"" + quote_form_name(name) + "\"\r\n\r\n";
  body_ += content;
}

void form_writer::file_part(std::string_view name, std::string_view file_name, std::string_view content_type,
                            std::string_view content) {
  begin_part();
  body_ += "Content-Disposition: form-data; name=\"" + quote_form_name(name) + "\"; filename=\"" +
           quote_form_name(file_name) + "\"\r\n";
  body_ += "Content-Type: " + std::string(content_type) + "\r\n\r\n";
  body_ += content;
}

std::string form_writer::finish() {
  body_ += "\r\n--" + boundary_ + "--\r\n";
  return std::move(body_);
}

}  // namespace http1
