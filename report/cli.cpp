/*
 * Parses the arguments, feeds every named log into one request_log, then writes the optional
 * drawing and finally the report. Each step that fails puts a message on err and ends the run with
 * status 2. Because the report comes last, out stays empty on failure.
 */
#include "report/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "report/printers.hpp"
#include "report/request_log.hpp"
#include "report/summary.hpp"
#include "report/svg_chart.hpp"

namespace report {

namespace {

constexpr std::string_view usage = "usage: speech-proxy-report [--json] [--svg FILE] [LOG...]\n";

struct options {
  bool json = false;
  bool help = false;
  std::optional<std::string> svg;
  std::vector<std::string> logs;
};

// Options and log names may be mixed until "--", after which everything is a log name. An unknown
// option or a missing --svg value gives nullopt, with the message already written.
std::optional<options> parse(const std::vector<std::string>& args, std::ostream& err) {
  options o;
  bool only_logs = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (only_logs || a == "-" || !a.starts_with("-")) {
      o.logs.push_back(a);
    } else if (a == "--") {
      only_logs = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--svg" && i + 1 < args.size() && !args[i + 1].empty()) {
      // Takes the next argument whatever it looks like: "--svg --json" draws to a file named
      // "--json".
      o.svg = args[++i];
    } else if (a.starts_with("--svg=") && a.size() > 6) {
      o.svg = a.substr(6);
    } else {
      err << "speech-proxy-report: " << (a.starts_with("--svg") ? "--svg needs a file name" : "unknown option " + a)
          << "\n" << usage;
      return std::nullopt;
    }
  }
  return o;
}

// Hands each line of `fd` to `log`; 0, or the error of the read that failed.
int read_lines(int fd, request_log& log) {
  // Holds the unfinished line between reads: chunks "ab\ncd" and "e\n" reach the log as "ab" and
  // "cde".
  std::string pending;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      log.read(std::string_view(pending).substr(start, end - start));
    // Complete lines are dropped once per chunk, leaving just the tail that has no line end yet.
    pending.erase(0, start);
  }
  if (!pending.empty()) log.read(pending);  // a last line without its line end
  return 0;
}

bool read_log(const std::string& name, int input_fd, request_log& log, std::ostream& err) {
  int fd = name == "-" ? input_fd : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  int error = fd < 0 ? errno : read_lines(fd, log);
  // Only a descriptor opened here is closed; input_fd belongs to the caller. The error was saved
  // beforehand, so close cannot overwrite it.
  if (fd >= 0 && fd != input_fd) ::close(fd);
  if (error != 0) err << "speech-proxy-report: cannot read " << name << ": " << std::strerror(error) << "\n";
  return error == 0;
}

bool write_svg(const std::string& path, const request_log& log, std::ostream& err) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file << first_audio_svg(log.requests());
  // Closing flushes the buffer, so a write that fails only now, as on a full disk, still shows in
  // the stream state tested below.
  if (file) file.close();
  if (!file) err << "speech-proxy-report: cannot write " << path << ": " << std::strerror(errno) << "\n";
  return static_cast<bool>(file);
}

}  // namespace

int run(const std::vector<std::string>& args, int input_fd, std::ostream& out, std::ostream& err) {
  std::optional<options> o = parse(args, err);
  if (!o) return 2;
  if (o->help) {
    out << usage << "Summarises the service's [SpeechDiag] lines; see speech-proxy-report(1).\n";
    return 0;
  }
  if (o->logs.empty()) o->logs.push_back("-");
  request_log log;
  // Logs are read in the order given into the same request_log, so what one file leaves there is
  // present when the next begins.
  for (const std::string& name : o->logs)
    if (!read_log(name, input_fd, log, err)) return 2;
  if (o->svg && !write_svg(*o->svg, log, err)) return 2;
  summary s = summarize(log);
  out << (o->json ? json_report(s) : text_report(s));
  return 0;
}

}  // namespace report
