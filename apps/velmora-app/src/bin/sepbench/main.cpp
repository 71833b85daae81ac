// sepbench: separates one WAV file with the BS-RoFormer engine and reports
// how fast it ran.

#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"
#include "sepbench.h"

int main(int argc, char** argv) {
  // The engine's log lines go to standard output between the report lines:
  // info for everyone, debug for the engine library; no log file.
  if (auto logging = common::log::install({.console = stdout, .filter = "info,ovri=debug", .file = false}); !logging) {
    std::fprintf(stderr, "%s\n", logging.error().message.c_str());
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  return velmora::app::sepbench::run_sepbench(args);
}
