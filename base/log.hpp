// The process log: whole lines on standard error, each prefixed with the local date and time.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace logx {

// "2026/10/08 14:20:17 " + message + "\n"
std::string format_line(const std::tm& local, std::string_view message);

// Writes one line; concurrent writers never interleave within a line.
void line(std::string_view message);

}  // namespace logx
