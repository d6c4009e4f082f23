/*
 * Checks that a speaker archive is accepted only when it is an uncompressed zip with matching CRCs
 * and a tensor of 1,024 finite bfloat16 values, and that those values map to a steady pitch in
 * range. Bad archives come from two sources: bytes patched in the relay's built-in speaker at
 * offsets found by findTensor, or small zips written from scratch by zipOf. Each one goes through
 * readSpeaker, whose problem text must contain the expected reason. The values of accepted
 * archives go on to pitchFor.
 */
#include "demo/model/speaker_check.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "proxy/speaker.hpp"

namespace {

using demo_model::pitchFor;
using demo_model::readSpeaker;

// Appends the lowest `width` bytes of v, least significant first, as zip headers and the tensor
// need. A width of 2 drops the upper 16 bits without a word, so callers must pass values that fit.
void le(std::string& out, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t crcOf(const std::string& data) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// `method` is only a label that zipOf copies into the headers; the data is stored as it is.
// Setting 8 therefore makes an entry claim to be deflated without compressing anything.
struct entry {
  std::string name, data;
  std::uint16_t method = 0;
};

// A plain zip (sizes and CRC in the headers, no data descriptors), for archives the built-in
// speaker cannot be turned into by patching bytes.
std::string zipOf(const std::vector<entry>& entries) {
  // The central directory repeats the details of every entry and comes after all of the data, so
  // it is collected on the side while the entries are written.
  std::string out, central;
  for (const auto& e : entries) {
    // Must be taken before the local header is appended, because the central directory points at
    // the start of that header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(e.data.size()), crc = crcOf(e.data);
    // The 30 fixed bytes of a local header come first, then the name and the data. The size
    // appears twice, as compressed and uncompressed size, which are equal for stored data.
    le(out, 0x04034b50, 4), le(out, 20, 2), le(out, 0, 2), le(out, e.method, 2), le(out, 0, 4);
    le(out, crc, 4), le(out, size, 4), le(out, size, 4), le(out, static_cast<std::uint32_t>(e.name.size()), 2), le(out, 0, 2);
    out += e.name + e.data;
    le(central, 0x02014b50, 4), le(central, 20, 2), le(central, 20, 2), le(central, 0, 2), le(central, e.method, 2);
    le(central, 0, 4), le(central, crc, 4), le(central, size, 4), le(central, size, 4);
    le(central, static_cast<std::uint32_t>(e.name.size()), 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 2), le(central, 0, 4), le(central, offset, 4);
    central += e.name;
  }
  // Taken before the directory is appended, since the end record has to say where the directory
  // starts.
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2);
  le(out, static_cast<std::uint32_t>(entries.size()), 2), le(out, static_cast<std::uint32_t>(entries.size()), 2);
  le(out, static_cast<std::uint32_t>(central.size()), 4), le(out, centralOffset, 4), le(out, 0, 2);
  return out;
}

// `count` bfloat16 values, all equal to `v` (exact in bfloat16).
std::string tensorOf(float v, std::size_t count = 1024) {
  // A bfloat16 is the upper half of a 32-bit float. 0.5f has the bits 0x3F000000, so 0x3F00 is
  // kept and written as the bytes 00 3F.
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) le(out, bits >> 16, 2);
  return out;
}

// Where the built-in speaker keeps its tensor entry: the local header, the data and the central header.
struct tensorEntry {
  std::size_t local, data, central;
};
// The entry's name occurs first in its local header and again in the central directory. The fixed
// parts before the name are 30 and 46 bytes long, so stepping back by those gives the start of
// each header.
tensorEntry findTensor(const std::string& a) {
  const std::string name = "archive/data/0";
  const std::size_t first = a.find(name), second = a.find(name, first + 1);
  EXPECT_NE(second, std::string::npos);
  tensorEntry t;
  t.local = first - 30;
  t.central = second - 46;
  const auto u16 = [&](std::size_t at) { return static_cast<unsigned char>(a[at]) | static_cast<unsigned char>(a[at + 1]) << 8; };
  // The data starts after the name and the extra field, whose lengths stand at offsets 26 and 28.
  // The extra field has to be counted, or the patches would land in padding instead of in the
  // tensor.
  t.data = t.local + 30 + static_cast<std::size_t>(u16(t.local + 26) + u16(t.local + 28));
  return t;
}

TEST(SpeakerCheck, BuiltInSpeakerPassesWithItsEmbedding) {
  auto s = readSpeaker(relay::defaultSpeaker());
  ASSERT_TRUE(s.ok()) << s.problem;
  ASSERT_EQ(s.values.size(), 1024u);
  double sum = 0;
  for (float v : s.values) sum += std::fabs(v);
  EXPECT_GT(sum / 1024, 0.01) << "the values are read, not zeros";
  EXPECT_LT(sum / 1024, 0.1);

  // A plain zip of another layout, with the same tensor, passes as well and reads the same values.
  const auto t = findTensor(std::string(relay::defaultSpeaker()));
  // 1,024 values of 2 bytes each.
  const std::string tensor(relay::defaultSpeaker().substr(t.data, 2048));
  // The folder is called "speaker" here and "archive" in the built-in file, so the reader cannot
  // depend on that first part of the name.
  auto again = readSpeaker(zipOf({{"speaker/version", "3\n"}, {"speaker/data/0", tensor}}));
  ASSERT_TRUE(again.ok()) << again.problem;
  EXPECT_EQ(again.values, s.values);
}

TEST(SpeakerCheck, BrokenArchivesAreRefusedWithTheReason) {
  const std::string good(relay::defaultSpeaker());
  const auto t = findTensor(good);
  struct refusal {
    const char* what;
    std::function<std::string()> archive;
    const char* reason;  // found in the problem text
  };
  // The archives are built by lambdas when their row is run; those that capture `good` and `t`
  // patch a fresh copy, so no row sees another's damage. In a local header the method is at offset
  // 8; in a central header the method is at 10 and the CRC at 16. Claiming compression in either
  // header, or on an entry other than the tensor, is enough for a refusal.
  const refusal cases[] = {
      {"empty", [] { return std::string(); }, "not a zip"},
      {"truncated in the tensor", [&] { return good.substr(0, t.data + 1000); }, "not a zip"},
      {"truncated end record", [&] { return good.substr(0, good.size() - 1); }, "not a zip"},
      {"not a zip", [] { return std::string(4000, 'x'); }, "not a zip"},
      {"tensor entry deflated",
       [&] {
         std::string a = good;
         a[t.local + 8] = 8;
         a[t.central + 10] = 8;
         return a;
       },
       "compressed"},
      {"tensor deflated in the local header only",
       [&] {
         std::string a = good;
         a[t.local + 8] = 8;
         return a;
       },
       "compressed"},
      {"tensor byte changed",
       [&] {
         std::string a = good;
         a[t.data + 100] ^= 0x01;
         return a;
       },
       "CRC"},
      {"central CRC changed",
       [&] {
         std::string a = good;
         a[t.central + 16] ^= 0x01;
         return a;
       },
       "CRC"},
      {"tensor of 1,023 values", [] { return zipOf({{"a/data/0", tensorOf(0.5f, 1023)}}); }, "2046 bytes"},
      {"tensor of 1,025 values", [] { return zipOf({{"a/data/0", tensorOf(0.5f, 1025)}}); }, "2050 bytes"},
      {"no tensor", [] { return zipOf({{"a/version", "3\n"}}); }, "no tensor"},
      {"other entry deflated", [] { return zipOf({{"a/version", "3\n", 8}, {"a/data/0", tensorOf(0.5f)}}); }, "compressed"},
      {"value not finite", [] { return zipOf({{"a/data/0", tensorOf(INFINITY)}}); }, "not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The archive is a temporary that ends with this statement, so only the result is used
    // afterwards.
    auto s = readSpeaker(c.archive());
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.problem.find(c.reason), std::string::npos) << s.problem;
  }
}

TEST(SpeakerPitch, InRangeStableAndAwayFromTheDefault) {
  auto builtIn = readSpeaker(relay::defaultSpeaker());
  ASSERT_TRUE(builtIn.ok());
  const int pitch = pitchFor(builtIn.values);
  EXPECT_GE(pitch, 20);
  EXPECT_LE(pitch, 80);
  EXPECT_GE(std::abs(pitch - demo_model::defaultPitch), 10) << pitch;
  // The same values must give the same pitch again, or a cloned voice would change from one
  // request to the next.
  EXPECT_EQ(pitchFor(builtIn.values), pitch);

  // Embeddings leaning one way or the other land on opposite sides of the default.
  auto high = readSpeaker(zipOf({{"a/data/0", tensorOf(0.25f)}}));
  auto low = readSpeaker(zipOf({{"a/data/0", tensorOf(-0.25f)}}));
  ASSERT_TRUE(high.ok() && low.ok());
  // 0.25 is exact in bfloat16, so the value read back can be compared without a tolerance.
  EXPECT_EQ(high.values[0], 0.25f);
  EXPECT_GE(pitchFor(high.values), 60);
  EXPECT_LE(pitchFor(high.values), 80);
  EXPECT_GE(pitchFor(low.values), 20);
  EXPECT_LE(pitchFor(low.values), 40);
}

}  // namespace
