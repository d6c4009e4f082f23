#include "base/log.hpp"

#include <gtest/gtest.h>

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

}  // namespace
