#include "demo/model/wav.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StreamingWavHeader, CanonicalHeaderWithOpenEndedSizes) {
  // RIFF size and data size at their largest; fmt: PCM, mono, 22,050 Hz, 44,100 bytes/s, block 2, 16 bits.
  const std::string expected(
      "RIFF\xFF\xFF\xFF\xFF"
      "WAVEfmt \x10\x00\x00\x00"
      "\x01\x00\x01\x00"
      "\x22\x56\x00\x00"
      "\x44\xAC\x00\x00"
      "\x02\x00\x10\x00"
      "data\xFF\xFF\xFF\xFF",
      44);
  EXPECT_EQ(demo_model::streamingWavHeader(22050), expected);
}

TEST(StreamingWavHeader, RateFieldsFollowTheRate) {
  const std::string h = demo_model::streamingWavHeader(48000);
  ASSERT_EQ(h.size(), 44u);
  EXPECT_EQ(h.substr(24, 4), std::string("\x80\xBB\x00\x00", 4));
  EXPECT_EQ(h.substr(28, 4), std::string("\x00\x77\x01\x00", 4));  // 96,000 bytes a second
}

}  // namespace
