// speech-proxy-report against logs with known timings: two runs told apart by "listening on",
// a third by its request numbers starting again, lines cut short, other programs' lines (their own
// "listening on" among them, while requests are in flight), with and without the date prefix.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "report/cli.hpp"
#include "report/log_line.hpp"
#include "report/summary.hpp"

namespace {

const std::string dated = REPORT_FIXTURES "/timings.log";
const std::string undated = REPORT_FIXTURES "/timings-undated.log";

struct outcome {
  int status;
  std::string out, err;
};

// A descriptor reading `text`, for the report's standard input.
int input_of(const std::string& text) {
  // A memory file takes text of any length before anyone reads it, where a pipe would block once
  // full. Writing leaves the offset at the end, so it is moved back to the start for the reader.
  int fd = ::memfd_create("report-input", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Runs the report in process with both output streams captured. Standard input is supplied even
// when the arguments do not use it; without text it is at its end from the start.
outcome run(const std::vector<std::string>& args, const std::string& input = {}) {
  int fd = input_of(input);
  std::ostringstream out, err;
  int status = report::run(args, fd, out, err);
  ::close(fd);
  return {status, out.str(), err.str()};
}

jsonio::value parsed(const std::string& text) {
  jsonio::document_reader<jsonio::value> r(1 << 20);
  r.feed(text);
  EXPECT_EQ(r.finish(), jsonio::read_status::done) << text;
  return r.value();
}

// Turns an object of numbers into a map, so that one comparison catches a wrong, missing or extra
// member whatever the order in the JSON.
std::map<std::string, double> counts(const jsonio::value& object) {
  std::map<std::string, double> out;
  for (const auto& [name, v] : object.members) out[name] = v.number;
  return out;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct stage_row {
  std::string stage;
  double count, p50, p90, p99;
};

// The fixtures' stages, worked out by hand from their lines (nearest rank).
const stage_row fixture_stages[] = {
    {"deployment-response", 15, 32, 55, 60},
    {"deployment-selected", 12, 27, 57, 62},
    {"model-response", 11, 450, 850, 950},
    {"audio-received", 10, 500, 900, 1000},
    {"finished", 13, 2300, 2900, 3000},
};

TEST(Report, FiguresOfALogWithRestartsCutLinesAndOtherPrograms) {
  // One log is read by name and the other through -, which stands for standard input; the figures
  // cover both together.
  outcome r = run({"--json", dated, "-"}, file_text(undated));
  ASSERT_EQ(r.status, 0) << r.err;
  jsonio::value v = parsed(r.out);
  EXPECT_EQ(v.members["requests"].number, 16);
  EXPECT_EQ(v.members["runs"].number, 3);
  EXPECT_EQ(v.members["skipped_lines"].number, 2);
  using figures = std::map<std::string, double>;
  // The endings add up to the requests: 10 + 2 + 1 + 3 = 16. The 3 unfinished ones are why the
  // finished stage counts 13. Keep these in step when the fixtures change.
  EXPECT_EQ(counts(v.members["ended"]),
            (figures{{"model-response", 10}, {"config-read", 2}, {"start", 1}, {"unfinished", 3}}));
  // These totals match the stage counts too: 10 + 1 is the 11 of model-response, and 13 + 1 + 1 is
  // the 15 of deployment-response.
  EXPECT_EQ(counts(v.members["model_statuses"]), (figures{{"200", 10}, {"502", 1}}));
  EXPECT_EQ(counts(v.members["lookup_statuses"]), (figures{{"200", 13}, {"404", 1}, {"503", 1}}));
  const auto& stages = v.members["stages"].members;
  // The size check catches a stage that should not be listed, which the loop over the expected
  // ones would miss.
  EXPECT_EQ(stages.size(), std::size(fixture_stages));
  for (const stage_row& want : fixture_stages) {
    ASSERT_TRUE(stages.contains(want.stage)) << want.stage;
    auto got = counts(stages.at(want.stage));
    EXPECT_EQ(got, (figures{{"count", want.count}, {"p50_ms", want.p50}, {"p90_ms", want.p90}, {"p99_ms", want.p99}}))
        << want.stage;
  }
}

// The text report carries the same figures, one stage to a line.
TEST(Report, TextShowsEachStagesPercentiles) {
  outcome r = run({dated, undated});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Requests 16 in 3 runs"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Skipped 2 timing lines cut short"), std::string::npos) << r.out;
  for (const stage_row& want : fixture_stages) {
    // The search starts at the Elapsed ms heading because stage names can also appear further up,
    // among the endings. The newline and indent before the name and the space after it make it
    // match a whole name at the start of a row.
    std::size_t at = r.out.find("\n  " + want.stage + " ", r.out.find("Elapsed ms"));
    ASSERT_NE(at, std::string::npos) << want.stage << " in\n" << r.out;
    // Cuts out the one row, from after the newline that was matched up to the next, so that the
    // numbers cannot be read from a neighbouring line.
    std::istringstream row(r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1));
    std::string name;
    double count, p50, p90, p99;
    row >> name >> count >> p50 >> p90 >> p99;
    EXPECT_EQ(std::vector({count, p50, p90, p99}), std::vector({want.count, want.p50, want.p90, want.p99})) << want.stage;
  }
}

// The service's date prefix, none, or the journal's own tag before it: the same figures.
TEST(Report, TheLinesPrefixChangesNoFigure) {
  std::string log = file_text(dated);
  std::string bare, tagged;
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    // The date prefix, such as 2025/03/14 09:00:05 and a space, is 20 characters, with a slash at
    // index 4 and the space at 19. The length test comes first so that short lines are not indexed
    // past their end. Lines without the prefix go into both copies unchanged.
    bool prefixed = l.size() > 20 && l[4] == '/' && l[19] == ' ';
    bare += (prefixed ? l.substr(20) : l) + "\n";
    // The tag goes in front of the date, so these lines carry both prefixes.
    tagged += (prefixed ? "Mar 14 09:00:05 box speech-proxy[812]: " + l : l) + "\n";
  }
  std::string want = run({"--json"}, log).out;
  // Makes sure that the comparisons below are not between empty reports.
  EXPECT_NE(want.find("\"requests\":12"), std::string::npos) << want;
  // With no file named, the report reads standard input.
  EXPECT_EQ(run({"--json"}, bare).out, want);
  EXPECT_EQ(run({"--json"}, tagged).out, want);
}

TEST(LogLine, KindOfEachLine) {
  using report::line_kind;
  // What makes a timing line whole depends on its stage: start needs no more fields, while
  // model-response with a status but no elapsed_ms is cut. A line broken off inside the
  // [SpeechDiag] mark itself also counts as cut. A restart must be the service's own line and end
  // at a full host and port, so text after the port, a missing host or another program's tag makes
  // it other. The mark is recognised only after a known prefix, not after note: or a date without
  // seconds.
  const std::pair<std::string_view, line_kind> cases[] = {
      {"2025/03/14 09:00:05 [SpeechDiag] request=1 stage=start", line_kind::timing},
      {"[SpeechDiag] request=1 stage=finished last_stage=start elapsed_ms=0\r", line_kind::timing},
      {"2025/03/14 09:00:00 listening on [::]:8080", line_kind::restart},
      {"listening on 0.0.0.0:8080", line_kind::restart},
      {"Mar 14 09:00:00 box speech-proxy[812]: 2025/03/14 09:00:00 listening on [::]:8080", line_kind::restart},
      // Other programs' starts are not the service's.
      {"2025/03/14 09:00:06 listening on 10.99.0.2:8000, 7 voices, real-time pace", line_kind::other},
      {"Mar 14 09:00:06 box api[77]: listening on 127.0.0.1:9000", line_kind::other},
      {"listening on :8080", line_kind::other},
      // Cut anywhere in a timing line.
      {"2025/03/14 09:00:05 [SpeechDiag] request=1 stage=audio-received elapsed_ms=", line_kind::cut},
      {"2025/03/14 09:00:05 [SpeechDiag] request=1 stage=audio-received elapsed_", line_kind::cut},
      {"[SpeechDiag] request=1 stage=model-response status=200", line_kind::cut},
      {"[SpeechDiag] request=1 stage=finished last_stage=", line_kind::cut},
      {"[SpeechDiag] request=1 stage=fini", line_kind::cut},
      {"[SpeechDiag] request=1 stage=", line_kind::cut},
      {"[SpeechDiag] requ", line_kind::cut},
      {"2025/03/14 09:00:05 [Speech", line_kind::cut},
      {"[SpeechDiag] request=-1 stage=start", line_kind::cut},
      {"[SpeechDiag] request=1 stage=audio-received elapsed_ms=1x", line_kind::cut},
      // Not the service's timing lines.
      {"", line_kind::other},
      {"2025/03/14 09:02:00 http: accept error: too many open files; retrying in 5ms", line_kind::other},
      {"Mar 14 09:00:09 box kernel: eth0: link becomes ready", line_kind::other},
      {"sshd[812]: Accepted publickey for owner", line_kind::other},
      {"2025/03/14 09:00 [SpeechDiag] request=1 stage=start", line_kind::other},
      {"note: [SpeechDiag] request=1 stage=start", line_kind::other},
  };
  for (const auto& [line, kind] : cases) EXPECT_EQ(report::read_line(line).kind, kind) << line;
}

TEST(LogLine, FieldsOfATimingLine) {
  report::log_line l = report::read_line("2025/03/14 09:10:07 [SpeechDiag] request=12 stage=finished "
                                         "last_stage=model-response elapsed_ms=2500");
  ASSERT_EQ(l.kind, report::line_kind::timing);
  EXPECT_EQ(l.timing.request, 12u);
  EXPECT_EQ(l.timing.stage, report::finished);
  EXPECT_EQ(l.timing.last_stage, "model-response");
  EXPECT_EQ(l.timing.elapsed_ms, 2500);
  // That is 20,161 whole days of 86,400 s since 1970, plus 33,007 s for 09:10:07.
  EXPECT_EQ(l.timing.time, 1741943407);  // 2025-03-14T09:10:07 read as UTC
  l = report::read_line("[SpeechDiag] request=3 stage=deployment-response status=503 elapsed_ms=35");
  EXPECT_EQ(l.timing.stage, report::deployment_response);
  EXPECT_EQ(l.timing.status, 503);
  // Without the date prefix there is no time to give, and the field stays empty rather than zero.
  EXPECT_FALSE(l.timing.time);
}

TEST(NearestRank, SmallestValueAtLeastThePercentDoNotExceed) {
  std::vector<std::int64_t> hundred, two_hundred;
  // Deals 1 to 100 into one list and 101 to 200 into the other; the insert below then puts the
  // first hundred in front, so both lists are sorted, as nearest_rank expects.
  for (int i = 1; i <= 200; ++i) (i <= 100 ? hundred : two_hundred).push_back(i);
  two_hundred.insert(two_hundred.begin(), hundred.begin(), hundred.end());
  struct nearest_case {
    std::vector<std::int64_t> sorted;
    int percent;
    std::int64_t want;
  };
  // The rank is percent times count over 100, rounded up and counted from 1. For 200 values p99 is
  // the 198th; for 4 values p90 is 3.6, so the 4th; for 3 values p67 is 2.01, so the 3rd, which is
  // 30.
  const nearest_case cases[] = {
      {{7}, 50, 7},          {{7}, 99, 7},          {{1, 2}, 50, 1},     {{1, 2}, 90, 2},
      {{1, 2, 3, 4}, 50, 2}, {{1, 2, 3, 4}, 90, 4}, {hundred, 50, 50},   {hundred, 90, 90},
      {hundred, 99, 99},     {two_hundred, 99, 198}, {two_hundred, 1, 2}, {{10, 20, 30}, 67, 30},
  };
  for (const auto& c : cases)
    EXPECT_EQ(report::nearest_rank(c.sorted, c.percent), c.want) << c.sorted.size() << " values, p" << c.percent;
}

TEST(ReportCommandLine, BadArgumentsAndUnreadableLogsExitTwo) {
  struct arguments_case {
    std::vector<std::string> args;
    int status;
    std::string message;  // on standard error
  };
  // A readable log followed by a missing one still fails as a whole. The directory has a row of
  // its own because Linux lets one be opened for reading and reports the error only on the read.
  // After -- the rest are file names.
  const arguments_case cases[] = {
      {{"--jsn"}, 2, "unknown option --jsn"},
      {{"--svg"}, 2, "--svg needs a file name"},
      {{"--svg="}, 2, "--svg needs a file name"},
      {{"/nonexistent/speech.log"}, 2, "cannot read /nonexistent/speech.log"},
      {{REPORT_FIXTURES}, 2, "cannot read " REPORT_FIXTURES ": Is a directory"},
      {{dated, "/nonexistent/speech.log"}, 2, "cannot read /nonexistent/speech.log"},
      {{"--svg", "/nonexistent/first-audio.svg", dated}, 2, "cannot write /nonexistent/first-audio.svg"},
      {{"--", dated}, 0, ""},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    if (c.status != 0) {
      // Looks for the message anywhere in the error text, so a reason after the file name may
      // follow without being pinned here.
      EXPECT_NE(r.err.find("speech-proxy-report: " + c.message), std::string::npos) << r.err;
      // Output must stay empty even when an earlier log was read without trouble, so nothing may
      // be printed until the inputs are read and the chart is written.
      EXPECT_EQ(r.out, "") << "no report after an error";
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
