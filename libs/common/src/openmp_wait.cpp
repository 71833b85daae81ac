#include "common/openmp_wait.h"

#include <unistd.h>

#include <cstdlib>

namespace common::openmp_wait {

namespace {

bool is_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

bool decided_by_environment() { return is_set("OMP_WAIT_POLICY") || is_set("GOMP_SPINCOUNT"); }

void settle(char** argv) {
  if (decided_by_environment() || argv == nullptr || argv[0] == nullptr) return;
  // Set before the new start, so that the new process returns at once above.
  if (::setenv("GOMP_SPINCOUNT", kSpinCount, 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // The program could not start again: it runs on as it is, and the setting
  // it never read is taken back so that its children start as it did.
  ::unsetenv("GOMP_SPINCOUNT");
}

}  // namespace common::openmp_wait
