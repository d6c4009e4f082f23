// speech-proxy-report: the timing report from the service's log (see report/cli.hpp).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "report/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = report::run(args, STDIN_FILENO, std::cout, std::cerr);
  if (!std::cout.flush()) {
    std::cerr << "speech-proxy-report: cannot write the report\n";
    return 2;
  }
  return status;
}
