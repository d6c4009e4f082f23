// The command line of speech-proxy-report: its options, its input and its exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace report {

// Reads the log from the files named in `args` (the arguments after the program's name; "-" or
// none at all is `input_fd`), writes the report to `out` and any --svg drawing to its file.
// Returns the exit status: 0, or 2 after a message on `err` for bad arguments, a log that
// cannot be read or a drawing that cannot be written.
int run(const std::vector<std::string>& args, int input_fd, std::ostream& out, std::ostream& err);

}  // namespace report
