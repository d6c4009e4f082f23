#include "base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

TEST(ProcessLog, LinePrefixIsLocalDateAndTime) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 9;
  t.tm_mday = 8;
  t.tm_hour = 14;
  t.tm_min = 20;
  t.tm_sec = 17;
  EXPECT_EQ(logx::format_line(t, "[SpeechDiag] request=3 stage=start"),
            "2026/10/08 14:20:17 [SpeechDiag] request=3 stage=start\n");
  t.tm_year = 2027 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(logx::format_line(t, ""), "2027/01/02 03:04:05 \n");
}

// Lines gathered on the event loop's thread reach the log only at the flush, all of them, whole
// and in their order; without gathering every line goes out at once.
TEST(ProcessLog, GatheredLinesGoOutTogetherAtTheFlush) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(sink), STDERR_FILENO);
  auto written = [&] {
    std::string out(4096, '\0');
    out.resize(static_cast<std::size_t>(::pread(::fileno(sink), out.data(), out.size(), 0)));
    return out;
  };
  int scheduled = 0;
  logx::gather([&] { ++scheduled; });
  logx::line("first");
  logx::line("second");
  std::string before = written();
  EXPECT_EQ(scheduled, 1) << "one flush is asked for, by the first line";
  logx::flush();
  std::string after = written();
  logx::line("third");
  EXPECT_EQ(scheduled, 2);
  logx::stop_gathering();  // flushes what is left
  logx::line("fourth");
  std::string end = written();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(sink);

  EXPECT_EQ(before, "");
  ASSERT_EQ(after.size(), 2 * 20 + 13u) << after;  // two prefixes, "first\n" and "second\n"
  EXPECT_EQ(after.substr(20, 6), "first\n");
  EXPECT_EQ(after.substr(46, 7), "second\n");
  EXPECT_EQ(end.substr(after.size() + 20, 6), "third\n");
  EXPECT_EQ(end.substr(after.size() + 46, 7), "fourth\n");
}

}  // namespace
