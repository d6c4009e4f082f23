/*
 * Formats timestamped lines and writes them to standard error, either at once or, on a thread that
 * has called gather, through a buffer of that thread's own. line() appends to the buffer and asks
 * for a flush only when it was empty; flush() writes and empties it, so the next line asks again.
 * Both routes end in write_whole, whose mutex keeps texts from different threads apart.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace logx {

std::string format_line(const std::tm& t, std::string_view message) {
  char prefix[32];
  // A four-digit year gives 20 characters plus the terminator, within the 32 bytes.
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string out;
  out.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  out.append(prefix, static_cast<std::size_t>(n));
  out.append(message);
  out.push_back('\n');
  return out;
}

namespace {

thread_local std::function<void()> schedule;  // set while gathering
thread_local std::string gathered;

// One write call for the whole text; loop only for the rare short write.
void write_whole(std::string_view text) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    // The log has nowhere to report its own failure, so the rest of the text is dropped.
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string text = format_line(local, message);
  if (schedule) {
    bool first = gathered.empty();
    gathered += text;
    if (first) schedule();
    return;
  }
  write_whole(text);
}

void flush() {
  if (gathered.empty()) return;
  write_whole(gathered);
  gathered.clear();
  // A burst of lines must not leave a large buffer behind.
  if (gathered.capacity() > 64 * 1024) gathered.shrink_to_fit();
}

void gather(std::function<void()> schedule_flush) { schedule = std::move(schedule_flush); }

void stop_gathering() {
  // Flushed first: once schedule is empty, nothing would ask for the lines still gathered.
  flush();
  schedule = nullptr;
}

}  // namespace logx
