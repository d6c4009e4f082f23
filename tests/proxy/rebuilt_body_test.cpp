// The voice check, the clone decision and the two rebuilt bodies, from payloads read as the
// service reads them.
#include "proxy/rebuilt_body.hpp"

#include <gtest/gtest.h>

#include "proxy/speaker.hpp"
#include "tests/proxy/catalog.hpp"

namespace {

using relay::voiceCatalog;

// The status of feed is not needed, as finish() gives the verdict on the whole text. A failure is
// recorded without stopping the test. Payloads are limited to 64 KiB.
jsonio::value payloadOf(std::string_view json) {
  jsonio::document_reader<jsonio::value> r(1 << 16);
  r.feed(json);
  EXPECT_EQ(r.finish(), jsonio::read_status::done) << json;
  return std::move(r.value());
}

// Where clone is true, json stays empty and is not compared.
struct voice_case {
  std::string payload;
  voiceCatalog models;
  std::string json;  // the rebuilt JSON body
  bool clone;        // goes out as the clone form instead
};

TEST(VoiceAdaptation, VoiceCheckAndCloneDecision) {
  const auto offered = catalog({"alloy", "dynamic"}, "alloy", "clone");
  const voice_case cases[] = {
      {R"({"voice":"alloy","speed":1.0,"input":"\u00e9"})", offered, R"({"input":"é","speed":1,"voice":"alloy"})", false},
      {R"({"input":"x"})", offered, R"({"input":"x","voice":"alloy"})", false},
      {R"({"voice":5})", offered, R"({"voice":"alloy"})", false},
      {R"({"voice":"Alloy"})", offered, R"({"voice":"alloy"})", false},  // byte for byte
      {R"({"voice":"nobody"})", catalog({"a"}, ""), R"({"voice":""})", false},  // even an empty default
      {R"({})", catalog({""}, "d"), R"({})", false},  // an absent voice reads as "", which is offered
      {R"({"voice":"dynamic"})", offered, "", true},
      {R"({"voice":"dynamic"})", catalog({"alloy", "dynamic"}, "alloy", "Clone"), R"({"voice":"dynamic"})", false},
      {R"({"voice":"dynamic"})", catalog({"alloy"}, "alloy", "clone"), R"({"voice":"alloy"})", false},
      {R"({"voice":"x"})", catalog({"alloy"}, "dynamic", "clone"), "", true},  // reached through the default
      {R"({"Voice":"dynamic","voice":null})", catalog({"dynamic"}, "dynamic", "clone"), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto payload = payloadOf(c.payload);
    // This changes the payload in place and has to come first, since the clone decision looks at
    // the voice left after the default was applied.
    relay::checkVoice(payload, c.models);
    EXPECT_EQ(relay::wantsCloneForm(payload, c.models), c.clone);
    if (c.clone) continue;
    auto body = relay::jsonBody(payload);
    EXPECT_EQ(body.bytes, c.json);
    EXPECT_EQ(body.contentType, "application/json");
  }
}

TEST(VoiceAdaptation, TextFormOfPayloadValues) {
  // Numbers switch to an exponent from a million up and for very small values: 12345.678 stays
  // plain, 1234567 becomes 1.234567e+06. Map members are sorted by byte, so B comes before a.
  // Strings inside lists and maps are neither quoted nor escaped, so the text cannot always be
  // parsed back.
  const std::pair<std::string, std::string> cases[] = {
      {R"("dynamic")", "dynamic"},
      {R"("a \"q\"")", "a \"q\""},
      {R"("")", ""},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"-0", "-0"},
      {"1.5", "1.5"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"0.00001", "1e-05"},
      {"12345.678", "12345.678"},
      {"[]", "[]"},
      {R"(["a b","c"])", "[a b c]"},
      {R"([1,null,true,"x"])", "[1 <nil> true x]"},
      {"[[1,2],[]]", "[[1 2] []]"},
      {"[1000000]", "[1e+06]"},
      {"{}", "map[]"},
      {R"({"b":{"c":null},"a":1})", "map[a:1 b:map[c:<nil>]]"},
      {R"({"B":1,"a":2})", "map[B:1 a:2]"},
      {R"({"k":[1,{"x":"y"}]})", "map[k:[1 map[x:y]]]"},
      {R"({"a b":"c:d"})", "map[a b:c:d]"},
  };
  for (const auto& [json, text] : cases) {
    auto payload = payloadOf("{\"v\":" + json + "}");
    EXPECT_EQ(relay::textForm(payload.members.at("v")), text) << json;
  }
}

TEST(VoiceAdaptation, CloneFormByteForByte) {
  // A fixed boundary makes the body repeatable, and its length is part of the size checked at the
  // end.
  const std::string boundary = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f0";
  auto payload = payloadOf(R"({"voice":"dynamic","speed":1,"input":"Hello","a\"\r\n":[1000000]})");
  auto form = relay::cloneForm(payload, boundary, relay::defaultSpeaker());
  EXPECT_EQ(form.contentType, "multipart/form-data; boundary=" + boundary);
  const std::string d = "--" + boundary + "\r\n";
  // The quote in the member name is escaped with a backslash and CR LF becomes %0D%0A; raw, they
  // would end the quoted name and break the header line. Parts follow the sorted member names,
  // values take their text form, and the speaker file comes last.
  const std::string expected = d + "Content-Disposition: form-data; name=\"a\\\"%0D%0A\"\r\n\r\n[1e+06]\r\n" +
                               d + "Content-Disposition: form-data; name=\"input\"\r\n\r\nHello\r\n" +
                               d + "Content-Disposition: form-data; name=\"speed\"\r\n\r\n1\r\n" +
                               d + "Content-Disposition: form-data; name=\"voice\"\r\n\r\ndynamic\r\n" +
                               d + "Content-Disposition: form-data; name=\"voice_clone_pt\"; filename=\"speaker.pt\"\r\n"
                                   "Content-Type: application/octet-stream\r\n\r\n" +
                               std::string(relay::defaultSpeaker()) + "\r\n--" + boundary + "--\r\n";
  // Comparing inside EXPECT_TRUE keeps the binary speaker data from being printed in full on a
  // failure; the first 600 bytes cover the text parts.
  EXPECT_TRUE(form.bytes == expected) << form.bytes.substr(0, 600);

  // Without the odd member, the body is the 4,232 bytes of the three-member example.
  payload.members.erase("a\"\r\n");
  // The count includes the speaker data and each boundary, so replacing either with one of another
  // length changes it.
  EXPECT_EQ(relay::cloneForm(payload, boundary, relay::defaultSpeaker()).bytes.size(), 4232u);
}

}  // namespace
