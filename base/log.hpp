// The process log: whole lines on standard error, each prefixed with the local date and time.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace logx {

// "2026/10/08 14:20:17 " + message + "\n"
std::string format_line(const std::tm& local, std::string_view message);

// Writes one line; concurrent writers never interleave within a line. On a thread that gathers
// (see gather), the line waits in order for the next flush.
void line(std::string_view message);

// From now on this thread's lines are gathered and written together by flush(). The first line
// gathered after a flush calls `schedule_flush`, which an event loop makes a handler of its own:
// the lines its handlers write in one pass cost one write call, not one each, and still go out
// whole and in order before the loop waits again. stop_gathering() flushes and ends it.
void gather(std::function<void()> schedule_flush);
void stop_gathering();
void flush();

}  // namespace logx
