/*
 * Reads a speaker embedding out of an uncompressed zip archive and turns it into a voice pitch.
 * readSpeaker() finds the end record, walks the central directory, checks every entry against its
 * local header and CRC, and decodes the single tensor entry. The first problem ends the reading
 * with a result that carries only an explanation. pitchFor() then maps the values to a pitch, the
 * same one for the same embedding.
 */
#include "demo/model/speaker_check.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

namespace demo_model {

namespace {

// Numbers are stored lowest byte first, so this one appears in the archive as the bytes 50 4b 03
// 04.
constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::size_t endRecordSize = 22;
// The comment's length is a 16-bit field, which bounds how far back the end record can lie.
constexpr std::size_t maxComment = 0xFFFF;

// Little-endian fields read within the archive's bytes; out-of-range reads report failure.
struct bytes {
  std::string_view b;
  // Subtracts rather than adds, so a huge n cannot wrap around: with 12 bytes, at 10 and n 3, the
  // test is 3 <= 2 and fails.
  bool fits(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
  // Reads without a range check, so callers make sure of the range first. The bytes 50 4b give
  // 0x4b50.
  std::uint32_t le(std::size_t at, int width) const {
    std::uint32_t v = 0;
    for (int i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
  }
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(le(at, 2)); }
  std::uint32_t u32(std::size_t at) const { return le(at, 4); }
};

std::uint32_t crcOf(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The end-of-central-directory record: the last 22 bytes, or earlier when a comment follows it.
std::optional<std::size_t> findEndRecord(const bytes& r) {
  if (r.b.size() < endRecordSize) return std::nullopt;
  std::size_t at = r.b.size() - endRecordSize;
  for (std::size_t back = 0; back <= maxComment; ++back, --at) {
    // The comment must reach exactly to the end of the archive, which rules out most chance
    // matches. In 100 bytes with a 5-byte comment the record is at 73: 73 + 22 + 5 = 100.
    if (r.u32(at) == endSignature && at + endRecordSize + r.u16(at + 20) == r.b.size()) return at;
    // Stops before at would wrap below zero.
    if (at == 0) break;
  }
  return std::nullopt;
}

// A bfloat16 is the upper half of a 32-bit float: 0x3F80 becomes 0x3F800000, which is 1.0.
float bfloat16(std::uint16_t bits) {
  const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
  float v;
  std::memcpy(&v, &wide, sizeof v);
  return v;
}

speakerEmbedding refused(std::string why) {
  speakerEmbedding s;
  s.problem = std::move(why);
  return s;
}

}  // namespace

speakerEmbedding readSpeaker(std::string_view archive) {
  const bytes r{archive};
  auto end = findEndRecord(r);
  if (!end) return refused("not a zip archive (no end record)");
  const std::size_t entries = r.u16(*end + 10);
  const std::size_t centralSize = r.u32(*end + 12), centralOffset = r.u32(*end + 16);
  // The directory must also end before the end record starts.
  if (!r.fits(centralOffset, centralSize) || centralOffset + centralSize > *end)
    return refused("central directory outside the archive");

  std::string_view tensor;
  bool found = false;
  std::size_t at = centralOffset;
  for (std::size_t i = 0; i < entries; ++i) {
    // 46 bytes is the fixed part of a directory entry; the name, extra field and comment follow
    // it.
    if (!r.fits(at, 46) || r.u32(at) != centralSignature) return refused("damaged central directory");
    const std::uint16_t method = r.u16(at + 10);
    const std::uint32_t crc = r.u32(at + 16), compressed = r.u32(at + 20), size = r.u32(at + 24);
    const std::size_t nameLength = r.u16(at + 28), extraLength = r.u16(at + 30), commentLength = r.u16(at + 32);
    const std::size_t header = r.u32(at + 42);
    if (!r.fits(at + 46, nameLength + extraLength + commentLength)) return refused("damaged central directory");
    const std::string_view name = archive.substr(at + 46, nameLength);
    at += 46 + nameLength + extraLength + commentLength;
    // Keeps an entry from running beyond the directory's stated size, even where the archive has
    // more bytes.
    if (at > centralOffset + centralSize) return refused("damaged central directory");

    const std::string entry = "entry " + std::string(name);
    if (method != 0) return refused(entry + " is compressed; every entry must be stored");
    if (compressed != size) return refused(entry + " has two different sizes");
    if (!r.fits(header, 30) || r.u32(header) != localSignature) return refused(entry + " has no local header");
    // The local header must agree that the entry is stored; the directory alone is not enough.
    if (r.u16(header + 8) != 0) return refused(entry + " is compressed; every entry must be stored");
    // The local header has its own name and extra lengths, which can differ from the directory's,
    // so the data's start is worked out from these.
    const std::size_t dataOffset = header + 30 + r.u16(header + 26) + r.u16(header + 28);
    if (!r.fits(dataOffset, size) || dataOffset + size > centralOffset) return refused(entry + " runs past its bytes");
    const std::string_view data = archive.substr(dataOffset, size);
    if (crcOf(data) != crc) return refused(entry + " fails its CRC");
    // Only the end of the name is compared, so a leading folder is accepted, as in
    // "archive/data/0". The other entries are checked but their contents are not used.
    if (name.ends_with("data/0")) {
      if (found) return refused("more than one tensor entry");
      if (size != 2 * embeddingValues)
        return refused(entry + " holds " + std::to_string(size) + " bytes, not " +
                       std::to_string(2 * embeddingValues));
      tensor = data;
      found = true;
    }
  }
  if (!found) return refused("no tensor entry (data/0) in the archive");

  speakerEmbedding s;
  s.values.reserve(embeddingValues);
  for (std::size_t i = 0; i < embeddingValues; ++i) {
    const float v = bfloat16(bytes{tensor}.u16(2 * i));
    // One infinity or NaN would spread through the sums in pitchFor().
    if (!std::isfinite(v)) return refused("the embedding holds a value that is not finite");
    s.values.push_back(v);
  }
  return s;
}

int pitchFor(const std::vector<float>& embedding) {
  if (embedding.empty()) return defaultPitch;
  double sum = 0, squares = 0;
  for (float v : embedding) {
    sum += v;
    squares += static_cast<double>(v) * v;
  }
  const double n = static_cast<double>(embedding.size());
  const double mean = sum / n;
  // Rounding can push the variance of nearly equal values slightly below zero; the max keeps the
  // root from becoming NaN.
  const double spread = std::sqrt(std::max(0.0, squares / n - mean * mean));
  // For values spread around zero the z-score of the mean is about standard normal, so its
  // normal distribution value is spread evenly over 0-1. A constant embedding has no spread:
  // its sign alone decides.
  double z = spread > 0 ? mean / spread * std::sqrt(n) : (mean > 0 ? 10.0 : mean < 0 ? -10.0 : 0.0);
  // The standard normal distribution function of z, between 0 and 1.
  const double u = 0.5 * std::erfc(-z / std::sqrt(2.0));
  // Gives 20 up to 40 for the lower half and 60 to 80 for the upper, leaving out the middle: u
  // 0.25 gives 30, u 0.75 gives 70. For the values 1 and 3 the mean is 2 and the spread 1, so z is
  // about 2.83, u about 0.998 and the pitch 80.
  const double pitch = u < 0.5 ? 20 + 40 * u : 60 + 40 * (u - 0.5);
  return static_cast<int>(std::lround(pitch));
}

}  // namespace demo_model
