// sepbench: separates one WAV file with the BS-RoFormer engine and reports
// how fast it ran.

#include <string>
#include <vector>

#include "sepbench.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return velmora::app::sepbench::run_sepbench(args);
}
