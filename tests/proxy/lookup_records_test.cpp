/*
 * Runs the three JSON readers that take in the lookup replies over tables of small documents, each
 * paired with the value it must give or with nullopt when the reading must fail. The tables go
 * through read_both, which compares a reading in one piece with one cut at each byte, so a reader
 * has to keep its state across calls of feed. Member names have a table of their own, driven by
 * name_reaches. The size limit is tested last on generated arrays, which use read directly with
 * larger pieces.
 */
#include "proxy/lookup_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/proxy/catalog.hpp"

namespace {

using jsonio::read_status;
using relay::deployment;
using relay::settingsRecord;
using relay::voiceCatalog;

// SettingsLimit holds this bound to the byte: an array of exactly this size is read, one byte more
// is refused.
constexpr std::size_t lookup_limit = 4 * 1024 * 1024;

// Reads `body` in pieces of `piece` bytes (0: whole); nullopt when it is malformed.
template <class Reader>
auto read(std::string_view body, std::size_t piece, std::size_t limit = lookup_limit) {
  Reader reader(limit);
  using value_type = std::remove_reference_t<decltype(reader.value())>;
  // One more than the size lets a single feed take in everything. For an empty body the loop does
  // not run, so finish() alone decides.
  std::size_t step = piece == 0 ? body.size() + 1 : piece;
  for (std::size_t at = 0; at < body.size(); at += step) {
    // Any status but need_more ends the feeding, whether the document is complete or broken;
    // finish() below tells which.
    if (reader.feed(body.substr(at, step)) != read_status::need_more) break;
  }
  if (reader.finish() != read_status::done) return std::optional<value_type>();
  // The reader is local, so its value is moved out rather than copied; value_type has the
  // reference stripped because an optional cannot hold one.
  return std::optional<value_type>(std::move(reader.value()));
}

// Reads `body` whole and one byte at a time; both readings must agree.
template <class Reader>
auto read_both(std::string_view body) {
  auto whole = read<Reader>(body, 0);
  // Single bytes put a cut inside each escape, literal and multi-byte character. A difference is a
  // non-fatal failure, so the caller still compares the whole reading with its own expectation.
  EXPECT_EQ(whole, read<Reader>(body, 1)) << "read byte by byte";
  return whole;
}

// An empty read_aloud stands for a switch that is absent or null, which the record keeps apart
// from an explicit false.
settingsRecord settings(std::string package, std::string id, std::optional<bool> read_aloud = {}) {
  settingsRecord s;
  s.Config.TTSEngine = {std::move(package), std::move(id)};
  s.Config.Features.ReadAloud = read_aloud;
  return s;
}

deployment listed(std::string id, std::string status = "") {
  deployment d;
  d.ID = std::move(id);
  d.Status = std::move(status);
  return d;
}

using settings_list = std::vector<settingsRecord>;
using deployment_list = std::vector<deployment>;

struct name_case {
  std::string name;  // as written between the quotes of the document
  std::string field;
  bool matches;
};

// Reads a document carrying the member `name` at the place of `field` and tells whether the
// field received its value.
bool name_reaches(const std::string& name, const std::string& field) {
  const std::string member = "\"" + name + "\":";
  auto in_settings = [&](const std::string& group, const std::string& value) {
    auto list = read_both<relay::settingsReader>(R"([{"config":{")" + group + R"(":{)" + member +
                                                 value + "}}}]");
    // An unreadable document gives nullopt here, and value() below then throws. A case with
    // matches == false therefore passes only if the document was read and the member ignored, as
    // with the stray \xFF byte.
    return list && list->size() == 1 ? std::optional(list->front().Config) : std::nullopt;
  };
  auto in_deployment = [&]() {
    auto list = read_both<relay::deploymentReader>("[{" + member + "\"v\"}]");
    return list && list->size() == 1 ? std::optional(list->front()) : std::nullopt;
  };
  auto in_catalog = [&](const std::string& value) {
    return read_both<relay::voiceCatalogReader>("{" + member + value + "}");
  };
  if (field == "packageId")
    return in_settings("ttsEngine", "\"v\"").value().TTSEngine.PackageID == "v";
  if (field == "deploymentId")
    return in_settings("ttsEngine", "\"v\"").value().TTSEngine.DeploymentID == "v";
  // The value sent is true, so it is enough to see that the optional was filled.
  if (field == "readAloud")
    return in_settings("audioFeatures", "true").value().Features.ReadAloud.has_value();
  if (field == "status") return in_deployment().value().Status == "v";
  if (field == "apiUrl") return in_deployment().value().APIURL == "v";
  if (field == "voices") return in_catalog("[\"v\"]").value().Voices.size() == 1;
  if (field == "default_voice") return in_catalog("\"v\"").value().Default == "v";
  // Returning false alone would let a mistyped field pass in a case that expects no match.
  ADD_FAILURE() << "no document for " << field;
  return false;
}

TEST(LookupRecords, MatchesMemberNames) {
  // Matching ignores case and also takes the Kelvin sign for k and the long s for s, but neither
  // Turkish i for i; underscores and hyphens count as ordinary characters. Some literals are
  // split, as in "\xAA" "ageId", because a hex escape would otherwise swallow the following a or d
  // as another digit.
  const name_case cases[] = {
      {"packageId", "packageId", true},
      {"packageid", "packageId", true},
      {"PACKAGEID", "packageId", true},
      {"PackageID", "packageId", true},
      {"\\u0070ackageId", "packageId", true},
      {"pac\xE2\x84\xAA" "ageId", "packageId", true},  // U+212A KELVIN SIGN, raw
      {"pac\\u212aageId", "packageId", true},
      {"packageId\xFF", "packageId", false},
      {"packageI", "packageId", false},
      {"\xC5\xBFtatus", "status", true},  // U+017F LONG S
      {"\\u017Ftatus", "status", true},
      {"voice\xC5\xBF", "voices", true},
      {"deployment\xC4\xB1" "d", "deploymentId", false},  // U+0131 dotless i
      {"deployment\xC4\xB0" "d", "deploymentId", false},  // U+0130 dotted capital I
      {"APIURL", "apiUrl", true},
      {"apiurl", "apiUrl", true},
      {"api_url", "apiUrl", false},
      {"api-url", "apiUrl", false},
      {"Default_Voice", "default_voice", true},
      {"DEFAULT_VOICE", "default_voice", true},
      {"defaultVoice", "default_voice", false},
      {"default-voice", "default_voice", false},
      {"readAloud", "readAloud", true},
      {"READALOUD", "readAloud", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.field);
    EXPECT_EQ(name_reaches(c.name, c.field), c.matches);
  }
}

// nullopt means the reading failed. An empty list is a success, which is how "null" differs from
// "{}".
struct settings_case {
  std::string body;
  std::optional<settings_list> read;
};

TEST(LookupRecords, ReadsSettings) {
  // Repeated members are merged in order: a later string replaces the earlier one, null leaves a
  // string alone but empties readAloud, and a second config adds to the first, so "p" and "d" end
  // up in one record. A wrong type in any record fails the whole list, even after good ones.
  const settings_case cases[] = {
      {R"([{"id":7,"config":{"ttsEngine":{"packageId":"cloud.ondrel.kovra.qwen3tts","deploymentId":"d1",
           "extra":{"x":[1]}},"audioFeatures":{"readAloud":true,"speed":1.5}}},
          {"config":{"audioFeatures":{"readAloud":false}}}])",
       settings_list{settings("cloud.ondrel.kovra.qwen3tts", "d1", true), settings("", "", false)}},
      {R"([{"config":{"ttsEngine":{"deploymentId":"a","DEPLOYMENTID":"b"}}}])",
       settings_list{settings("", "b")}},
      {R"([{"config":{"ttsEngine":{"deploymentId":"a","deploymentId":null}}}])",
       settings_list{settings("", "a")}},
      {R"([{"config":{"ttsEngine":{"packageId":"p"}},"config":{"ttsEngine":{"deploymentId":"d"}}}])",
       settings_list{settings("p", "d")}},
      {R"([{"config":{"audioFeatures":{"readAloud":false}},"config":{"audioFeatures":{"readAloud":null}}}])",
       settings_list{settings("", "")}},
      {R"([{"config":{"audioFeatures":{"readAloud":null}}}])", settings_list{settings("", "")}},
      {R"([{"config":null},null])", settings_list{settings("", ""), settings("", "")}},
      {"null", settings_list{}},
      {"[] trailing", settings_list{}},
      {R"([{"config":{"ttsEngine":{"deploymentId":5}}}])", std::nullopt},
      {R"([{"config":{"audioFeatures":{"readAloud":"true"}}}])", std::nullopt},
      {R"([{"config":{"audioFeatures":{"readAloud":1}}}])", std::nullopt},
      {R"([{"config":{}},{"config":[]}])", std::nullopt},
      {"{}", std::nullopt},
      {R"("[]")", std::nullopt},
      {"[[]]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_both<relay::settingsReader>(c.body), c.read);
  }
}

struct deployment_case {
  std::string body;
  std::optional<deployment_list> read;
};

TEST(LookupRecords, ReadsDeployments) {
  // Null after true brings accessible back to the state of an untouched record. Records sharing an
  // id are both kept, in order; choosing between them is not the reader's task.
  const deployment_case cases[] = {
      {R"([{"id":"d1","status":"succeeded","apiUrl":"http://192.168.1.5:8000","apiKey":"k",
           "accessible":true,"apiAccessible":false,"createdAt":1700000000,"tags":[null,{}]}])",
       deployment_list{{"d1", "succeeded", "http://192.168.1.5:8000", "k", true, false}}},
      {R"([{"id":"a","id":"b"}])", deployment_list{listed("b")}},
      {R"([{"accessible":true,"accessible":null,"apiAccessible":null}])",
       deployment_list{listed("")}},
      {R"([{"unknown":[1,"x",{}],"id":"a"}])", deployment_list{listed("a")}},
      {R"([{"id":"a"},{"id":"a","status":"failed"}])",
       deployment_list{listed("a"), listed("a", "failed")}},
      {R"([{"accessible":"no"}])", std::nullopt},
      {R"([{"id":"x"},{"id":7}])", std::nullopt},
      {R"([{"id":"x"},{"apiUrl":["http://10.0.0.1"]}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_both<relay::deploymentReader>(c.body), c.read);
  }
}

struct catalog_case {
  std::string body;
  std::optional<voiceCatalog> read;
};

TEST(LookupRecords, ReadsVoiceCatalogs) {
  const catalog_case cases[] = {
      {R"({"voices":["alloy","dynamic"],"default_voice":"alloy","mode":"clone","count":2})",
       catalog({"alloy", "dynamic"}, "alloy", "clone")},
      {R"({"voices":["a",null,"b"]})", catalog({"a", "", "b"})},
      {R"({"voices":["a"],"voices":null})", voiceCatalog{}},
      {R"({"voices":["a"],"voices":["b","c"]})", catalog({"b", "c"})},
      {R"({"voices":["a\ud800"]})", catalog({"a\xEF\xBF\xBD"})},
      {"null", voiceCatalog{}},
      {R"({"voices":"a"})", std::nullopt},
      {R"({"voices":[1]})", std::nullopt},
      {R"({"mode":true})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_both<relay::voiceCatalogReader>(c.body), c.read);
  }
}

// One settings array of exactly `size` bytes, padded with spaces before its closing bracket.
std::string settings_array_of(std::size_t size) {
  // The record carries its own comma, so any number of them can be followed by the last record,
  // which has none.
  const std::string record =
      R"({"config":{"ttsEngine":{"packageId":"cloud.ondrel.kovra.x","deploymentId":"d"}}},)";
  std::string body = "[";
  while (body.size() + record.size() + 64 < size) body += record;
  body += R"({"config":{}})";
  // The loop stops at least 64 bytes short of the size and the last record takes 13, so this pads
  // and does not cut. Sizes below 15 would not hold even the brackets and that record.
  body.resize(size - 1, ' ');
  return body + "]";
}

TEST(LookupRecords, SettingsLimit) {
  std::string exact = settings_array_of(lookup_limit);
  ASSERT_EQ(exact.size(), lookup_limit);
  // 4 MiB is exactly 128 pieces of 32 KiB, so the garbage arrives in a piece of its own after the
  // closing bracket. It takes the input past the limit, yet the reading must succeed because the
  // array itself fits.
  auto read_exact = read<relay::settingsReader>(exact + "garbage", 32 * 1024);
  ASSERT_TRUE(read_exact.has_value());
  // Each repeated record is 81 bytes long, which makes 51,781 records with the last one.
  EXPECT_GT(read_exact->size(), 40'000u);
  EXPECT_EQ(read_exact->front(), settings("cloud.ondrel.kovra.x", "d"));

  std::string over = settings_array_of(lookup_limit + 1);
  // The array is well formed, so its length alone can make it fail, in pieces as well as in one
  // feed.
  EXPECT_EQ(read<relay::settingsReader>(over, 32 * 1024), std::nullopt);
  EXPECT_EQ(read<relay::settingsReader>(over, 0), std::nullopt);
}

}  // namespace
