#include "proxy/speaker.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The records of the archive, in the order torch.save writes them; `text` is the exact content
// of the small text records (empty when checked elsewhere).
struct expectedRecord {
  std::string_view name;
  std::uint32_t size;
  std::string_view text;
};

constexpr expectedRecord expected[] = {
    {"archive/data.pkl", 155, {}},
    {"archive/.format_version", 1, "1"},
    {"archive/.storage_alignment", 2, "64"},
    {"archive/byteorder", 6, "little"},
    {"archive/data/0", 2048, {}},
    {"archive/version", 2, "3\n"},
    {"archive/.data/serialization_id", 40, {}},
};
constexpr std::size_t recordCount = std::size(expected);

constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t descriptorSignature = 0x08074b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t endSignature = 0x06054b50;

// Little-endian fields, bounds-checked: a truncated or misread archive fails the test instead
// of reading past the bytes.
struct bytesReader {
  std::string_view bytes;

  std::string_view at(std::size_t offset, std::size_t n) const {
    if (offset > bytes.size() || n > bytes.size() - offset)
      throw std::out_of_range("read of " + std::to_string(n) + " bytes at " + std::to_string(offset));
    return bytes.substr(offset, n);
  }
  std::uint64_t le(std::size_t offset, std::size_t width) const {
    auto field = at(offset, width);
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(field[i]);
    return v;
  }
  std::uint16_t u16(std::size_t offset) const { return static_cast<std::uint16_t>(le(offset, 2)); }
  std::uint32_t u32(std::size_t offset) const { return static_cast<std::uint32_t>(le(offset, 4)); }
  std::uint64_t u64(std::size_t offset) const { return le(offset, 8); }
};

struct localRecord {
  std::size_t headerOffset = 0;
  std::uint16_t flags = 0, method = 0;
  std::string_view name, extra, data;
  std::uint32_t descriptorCRC = 0, descriptorCompressed = 0, descriptorSize = 0;
};

struct centralRecord {
  std::uint16_t flags = 0, method = 0;
  std::uint32_t crc = 0, compressed = 0, size = 0;
  std::string_view name;
  std::uint16_t extraLength = 0, commentLength = 0;
  std::uint32_t headerOffset = 0;
};

// Walks the local headers from the start. Records carry their sizes in a data descriptor after
// the data (general-purpose bit 3), so the walk steps over each record by its expected size and
// requires the descriptor, then the next header, to be exactly there.
std::vector<localRecord> walkLocalHeaders(const bytesReader& r, std::size_t& end) {
  std::vector<localRecord> records;
  std::size_t at = 0;
  for (const auto& want : expected) {
    if (r.u32(at) != localSignature) throw std::runtime_error("no local header at " + std::to_string(at));
    localRecord rec;
    rec.headerOffset = at;
    rec.flags = r.u16(at + 6);
    rec.method = r.u16(at + 8);
    const std::size_t nameLength = r.u16(at + 26), extraLength = r.u16(at + 28);
    rec.name = r.at(at + 30, nameLength);
    rec.extra = r.at(at + 30 + nameLength, extraLength);
    const std::size_t dataOffset = at + 30 + nameLength + extraLength;
    rec.data = r.at(dataOffset, want.size);
    const std::size_t descriptor = dataOffset + want.size;
    if (r.u32(descriptor) != descriptorSignature)
      throw std::runtime_error("no data descriptor after " + std::string(rec.name));
    rec.descriptorCRC = r.u32(descriptor + 4);
    rec.descriptorCompressed = r.u32(descriptor + 8);
    rec.descriptorSize = r.u32(descriptor + 12);
    records.push_back(rec);
    at = descriptor + 16;
  }
  end = at;
  return records;
}

std::vector<centralRecord> readCentralDirectory(const bytesReader& r, std::size_t offset, std::size_t size) {
  std::vector<centralRecord> records;
  std::size_t at = offset;
  while (at < offset + size) {
    if (r.u32(at) != centralSignature) throw std::runtime_error("no central header at " + std::to_string(at));
    centralRecord rec;
    rec.flags = r.u16(at + 8);
    rec.method = r.u16(at + 10);
    rec.crc = r.u32(at + 16);
    rec.compressed = r.u32(at + 20);
    rec.size = r.u32(at + 24);
    const std::size_t nameLength = r.u16(at + 28);
    rec.extraLength = r.u16(at + 30);
    rec.commentLength = r.u16(at + 32);
    rec.headerOffset = r.u32(at + 42);
    rec.name = r.at(at + 46, nameLength);
    records.push_back(rec);
    at += 46 + nameLength + rec.extraLength + rec.commentLength;
  }
  if (at != offset + size) throw std::runtime_error("central directory overruns its size");
  return records;
}

std::uint32_t crcOf(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string_view recordData(std::string_view name) {
  bytesReader r{relay::defaultSpeaker()};
  std::size_t end = 0;
  for (const auto& rec : walkLocalHeaders(r, end))
    if (rec.name == name) return rec.data;
  throw std::runtime_error("no record " + std::string(name));
}

TEST(DefaultSpeaker, LocalRecordsInOrderStoredAndAligned) {
  const bytesReader r{relay::defaultSpeaker()};
  EXPECT_EQ(r.bytes.size(), 3625u);
  std::size_t end = 0;
  const auto records = walkLocalHeaders(r, end);
  ASSERT_EQ(records.size(), recordCount);
  for (std::size_t i = 0; i < recordCount; ++i) {
    const auto& rec = records[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(rec.name, want.name);
    EXPECT_EQ(rec.method, 0) << "stored";
    EXPECT_EQ(rec.flags, 0x0808) << "UTF-8 name, sizes in the data descriptor";
    // Every record's data starts on a 64-byte boundary, so a loader can map the tensor in place.
    const auto dataOffset = static_cast<std::size_t>(rec.data.data() - r.bytes.data());
    EXPECT_EQ(dataOffset % 64, 0u) << "data at " << dataOffset;
    // The padding is one "FB" extra field whose declared length covers the rest of the field.
    ASSERT_GE(rec.extra.size(), 4u);
    EXPECT_EQ(rec.extra.substr(0, 2), "FB");
    EXPECT_EQ(bytesReader{rec.extra}.u16(2), rec.extra.size() - 4);
    EXPECT_EQ(rec.descriptorCRC, crcOf(rec.data));
    EXPECT_EQ(rec.descriptorCompressed, want.size);
    EXPECT_EQ(rec.descriptorSize, want.size);
    if (!want.text.empty()) {
      EXPECT_EQ(rec.data, want.text);
    }
  }
  // The central directory follows the last record directly.
  EXPECT_EQ(r.u32(end), centralSignature);
}

TEST(DefaultSpeaker, EndRecordsAndCentralDirectoryAgreeWithLocalHeaders) {
  const bytesReader r{relay::defaultSpeaker()};
  std::size_t localEnd = 0;
  const auto locals = walkLocalHeaders(r, localEnd);

  // The archive ends with a zip64 end record, its locator, then the classic end record.
  const std::size_t end = r.bytes.size() - 22;
  ASSERT_EQ(r.u32(end), endSignature);
  EXPECT_EQ(r.u16(end + 8), recordCount);
  EXPECT_EQ(r.u16(end + 10), recordCount);
  EXPECT_EQ(r.u16(end + 20), 0) << "no comment";
  const std::size_t centralOffset = r.u32(end + 16), centralSize = r.u32(end + 12);
  EXPECT_EQ(centralOffset, localEnd);

  const std::size_t locator = end - 20;
  ASSERT_EQ(r.u32(locator), zip64LocatorSignature);
  const std::size_t zip64End = r.u64(locator + 8);
  EXPECT_EQ(zip64End, locator - 56);
  EXPECT_EQ(r.u32(locator + 16), 1u) << "one disk";
  ASSERT_EQ(r.u32(zip64End), zip64EndSignature);
  EXPECT_EQ(r.u64(zip64End + 4), 44u) << "record size after the size field";
  EXPECT_EQ(r.u64(zip64End + 24), recordCount);
  EXPECT_EQ(r.u64(zip64End + 32), recordCount);
  EXPECT_EQ(r.u64(zip64End + 40), centralSize);
  EXPECT_EQ(r.u64(zip64End + 48), centralOffset);
  EXPECT_EQ(centralOffset + centralSize, zip64End) << "end records follow the central directory";

  const auto centrals = readCentralDirectory(r, centralOffset, centralSize);
  ASSERT_EQ(centrals.size(), recordCount);
  for (std::size_t i = 0; i < recordCount; ++i) {
    const auto& c = centrals[i];
    const auto& l = locals[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(c.name, l.name);
    EXPECT_EQ(c.headerOffset, l.headerOffset);
    EXPECT_EQ(c.method, l.method);
    EXPECT_EQ(c.flags, l.flags);
    EXPECT_EQ(c.crc, crcOf(l.data));
    EXPECT_EQ(c.compressed, expected[i].size);
    EXPECT_EQ(c.size, expected[i].size);
    EXPECT_EQ(c.extraLength, 0);
    EXPECT_EQ(c.commentLength, 0);
  }
}

TEST(DefaultSpeaker, PickleDescribesTheStoredTensor) {
  // Protocol 2: _rebuild_tensor_v2(persistent id ('storage', BFloat16Storage, '0', 'cpu', 1024),
  // offset 0, size (1024,), stride (1,), requires_grad False, OrderedDict()). The key '0' names
  // the record archive/data/0, and 1,024 two-byte values fill its 2,048 bytes.
  constexpr char pickle[] =
      "\x80\x02" "ctorch._utils\n_rebuild_tensor_v2\nq\x00"
      "((X\x07\x00\x00\x00storageq\x01" "ctorch\nBFloat16Storage\nq\x02"
      "X\x01\x00\x00\x00" "0q\x03" "X\x03\x00\x00\x00" "cpuq\x04" "M\x00\x04tq\x05Q"
      "K\x00" "M\x00\x04\x85q\x06" "K\x01\x85q\x07" "\x89"
      "ccollections\nOrderedDict\nq\x08)Rq\x09tq\x0aRq\x0b.";
  EXPECT_EQ(recordData("archive/data.pkl"), std::string_view(pickle, sizeof pickle - 1));
}

TEST(DefaultSpeaker, SerializationIdIsFortyDigits) {
  const auto id = recordData("archive/.data/serialization_id");
  ASSERT_EQ(id.size(), 40u);
  for (char c : id) EXPECT_TRUE(c >= '0' && c <= '9') << "byte " << int(static_cast<unsigned char>(c));
}

TEST(DefaultSpeaker, EmbeddingIsSmallFiniteAndSpread) {
  const auto data = recordData("archive/data/0");
  ASSERT_EQ(data.size(), 2048u);
  double sum = 0, squares = 0;
  for (std::size_t i = 0; i < 1024; ++i) {
    // bfloat16 is the upper half of a float32, little-endian as the byteorder record says.
    const std::uint32_t bits = static_cast<std::uint32_t>(bytesReader{data}.u16(2 * i)) << 16;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    ASSERT_TRUE(std::isfinite(v)) << "value " << i;
    ASSERT_LT(std::fabs(v), 1.0f) << "value " << i;
    sum += v;
    squares += double(v) * v;
  }
  const double mean = sum / 1024, deviation = std::sqrt(squares / 1024 - mean * mean);
  // Values drawn around zero with a spread near 0.05: not zeros, not a constant.
  EXPECT_LT(std::fabs(mean), 0.01);
  EXPECT_GT(deviation, 0.02);
  EXPECT_LT(deviation, 0.1);
}

}  // namespace
