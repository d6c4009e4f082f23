// A multipart/form-data body written into memory, so its length is known before it is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http1 {

// 30 bytes from the operating system's secure random source as 60 lower-case hex digits;
// nullopt when the source fails.
std::optional<std::string> random_boundary();

// A field or file name inside a Content-Disposition quoted string: backslash and quotation mark
// escaped with a backslash, CR and LF as %0D and %0A, nothing else changed.
std::string quote_form_name(std::string_view name);

class form_writer {
 public:
  explicit form_writer(std::string boundary) : boundary_(std::move(boundary)) {}

  // "multipart/form-data; boundary=..."
  std::string content_type() const;
  void text_part(std::string_view name, std::string_view content);
  void file_part(std::string_view name, std::string_view file_name, std::string_view content_type,
                 std::string_view content);
  // Writes the closing delimiter and hands over the body.
  std::string finish();

 private:
  void begin_part();
  std::string boundary_;
  std::string body_;
};

}  // namespace http1
