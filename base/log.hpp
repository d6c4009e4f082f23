// The process log: whole lines on standard error, each prefixed with the local date and time.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace logx {

// "2026/10/08 14:20:17 " + message + "\n"
std::string format_line(const std::tm& local, std::string_view message);

// Writes one line; concurrent writers never interleave within a line. On a thread that gathers
// (see gather), the line waits in order for the next flush.
void line(std::string_view message);

// From now on this thread's lines are gathered and written together by flush(): an event loop
// flushes after each handler, so the lines one handler writes cost one write call, not one each,
// and still go out whole, in order, before the loop waits again. gather(false) flushes and ends it.
void gather(bool on);
void flush();

}  // namespace logx
