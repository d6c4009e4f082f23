// The service's timing lines as the box reads them, and the /demo/diag JSON the page polls.
#include "demo/box/diag_log.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace {

using demo_box::diag_log;
using demo_box::parse_diag_line;
namespace json = boost::json;

// Whatever stands before the [SpeechDiag] marker is skipped, whether a timestamp or just "x". A
// start line carries no elapsed time and reads as 0.
TEST(DiagLine, ReadsEachOfTheSixStages) {
  auto start = parse_diag_line("2026/10/08 14:20:17 [SpeechDiag] request=7 stage=start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->request, 7u);
  EXPECT_EQ(start->stage, "start");
  EXPECT_EQ(start->elapsed_ms, 0);
  // An absent status stays empty instead of turning into 0, so a stage without a reply can be told
  // from one with a status.
  EXPECT_FALSE(start->status);

  auto response = parse_diag_line("2026/10/08 14:20:17 [SpeechDiag] request=7 stage=deployment-response status=200 elapsed_ms=3");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->stage, "deployment-response");
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->elapsed_ms, 3);

  auto model = parse_diag_line("x [SpeechDiag] request=7 stage=model-response status=502 elapsed_ms=41");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->status, 502);
  EXPECT_EQ(model->elapsed_ms, 41);

  auto finished = parse_diag_line("2026/10/08 14:20:18 [SpeechDiag] request=7 stage=finished last_stage=model-response elapsed_ms=1250");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->stage, "finished");
  EXPECT_EQ(finished->last_stage, "model-response");
  EXPECT_EQ(finished->elapsed_ms, 1250);
  EXPECT_FALSE(finished->status);
}

// A line is refused as a whole when a field it needs is missing or malformed: "status=2x" must not
// be read as 2, and stages other than start need elapsed_ms.
TEST(DiagLine, IgnoresOtherAndBrokenLines) {
  EXPECT_FALSE(parse_diag_line("2026/10/08 14:20:17 listening on :8080"));
  EXPECT_FALSE(parse_diag_line("[SpeechDiag] stage=start"));                             // no request number
  EXPECT_FALSE(parse_diag_line("[SpeechDiag] request=x stage=start"));                   // not a number
  EXPECT_FALSE(parse_diag_line("[SpeechDiag] request=2 stage=audio-received"));          // no elapsed time
  EXPECT_FALSE(parse_diag_line("[SpeechDiag] request=2 stage=model-response status=2x elapsed_ms=1"));
}

// Only lines that parse get a number. The first add is refused and uses none up, so the three
// accepted lines are 1, 2 and 3 and the next is 4.
TEST(DiagLog, NumbersLinesAndAnswersFromASequenceNumber) {
  diag_log log;
  EXPECT_FALSE(log.add("2026/10/08 14:20:17 speech relay: something else"));
  EXPECT_TRUE(log.add("t [SpeechDiag] request=1 stage=start"));
  EXPECT_TRUE(log.add("t [SpeechDiag] request=1 stage=deployment-response status=200 elapsed_ms=3"));
  EXPECT_TRUE(log.add("t [SpeechDiag] request=1 stage=finished last_stage=deployment-selected elapsed_ms=9"));
  EXPECT_EQ(log.next(), 4u);

  // Without since: where the page should start, and no lines.
  auto bare = json::parse(log.json(std::nullopt)).as_object();
  // as_int64 throws if the value is a string or a fraction, so these checks also pin down the JSON
  // type the page receives.
  EXPECT_EQ(bare.at("next").as_int64(), 4);
  EXPECT_TRUE(bare.at("lines").as_array().empty());

  auto from2 = json::parse(log.json(2)).as_object();
  const auto& lines = from2.at("lines").as_array();
  ASSERT_EQ(lines.size(), 2u);
  const auto& first = lines[0].as_object();
  EXPECT_EQ(first.at("seq").as_int64(), 2);
  EXPECT_EQ(first.at("request").as_int64(), 1);
  EXPECT_EQ(first.at("stage").as_string(), "deployment-response");
  EXPECT_EQ(first.at("status").as_int64(), 200);
  EXPECT_EQ(first.at("elapsedMs").as_int64(), 3);
  const auto& last = lines[1].as_object();
  EXPECT_EQ(last.at("stage").as_string(), "finished");
  EXPECT_EQ(last.at("lastStage").as_string(), "deployment-selected");
  EXPECT_EQ(last.at("elapsedMs").as_int64(), 9);

  auto from1 = json::parse(log.json(1)).as_object();
  // The start line had no elapsed time, yet the field is still present in the JSON, as 0.
  EXPECT_EQ(from1.at("lines").as_array()[0].as_object().at("elapsedMs").as_int64(), 0);
  // Asking from "next" itself is what a page that is up to date does, and it gets an empty list,
  // not an error.
  EXPECT_TRUE(json::parse(log.json(4)).as_object().at("lines").as_array().empty());
}

TEST(DiagLog, KeepsOnlyTheNewestLinesButKeepsCounting) {
  diag_log log(3);
  for (int i = 1; i <= 5; ++i) log.add("[SpeechDiag] request=" + std::to_string(i) + " stage=start");
  // Zero lies before the oldest line kept and returns all that is left. That differs from passing
  // no number, which returns no lines.
  auto all = json::parse(log.json(0)).as_object();
  const auto& lines = all.at("lines").as_array();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].as_object().at("seq").as_int64(), 3);
  EXPECT_EQ(lines[2].as_object().at("request").as_int64(), 5);
  EXPECT_EQ(all.at("next").as_int64(), 6);
}

// A piece without a newline is held back until a later feed completes it: "thi" waits for "rd\n".
// One feed may also complete several lines, here two.
TEST(LineSplitter, JoinsLinesSplitAcrossReads) {
  demo_box::line_splitter s;
  std::vector<std::string> got;
  // Copies each line, so the comparison at the end does not depend on how long the view stays
  // valid.
  auto keep = [&](std::string_view l) { got.emplace_back(l); };
  s.feed("[SpeechDiag] requ", keep);
  EXPECT_TRUE(got.empty());
  s.feed("est=1 stage=start\nsecond\nthi", keep);
  s.feed("rd\n", keep);
  EXPECT_EQ(got, (std::vector<std::string>{"[SpeechDiag] request=1 stage=start", "second", "third"}));
}

}  // namespace
