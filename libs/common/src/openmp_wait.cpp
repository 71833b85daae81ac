#include "common/openmp_wait.h"

#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace common::openmp_wait {

namespace {

// The setting as an environment entry.
constexpr std::string_view kName = "GOMP_SPINCOUNT=";
constexpr char kEntry[] = "GOMP_SPINCOUNT=20000";
static_assert(std::string_view(kEntry).substr(kName.size()) == kSpinCount);

bool decides(std::string_view entry) { return entry.starts_with("OMP_WAIT_POLICY=") || entry.starts_with(kName); }

}  // namespace

void settle_at_load(int /*argc*/, char** argv, char** envp) {
  if (argv == nullptr || argv[0] == nullptr || envp == nullptr) return;
  std::size_t count = 0;
  for (; envp[count] != nullptr; ++count) {
    if (decides(envp[count])) return;
  }
  // The program file by its own name: a process is named after the last part
  // of the path it was started from.
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  self[length] = '\0';

  // The environment and the setting, in pages of our own: the allocator has
  // not started yet.
  const std::size_t bytes = (count + 2) * sizeof(char*);
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  auto** env = static_cast<char**>(memory);
  std::memcpy(env, envp, count * sizeof(char*));
  env[count] = const_cast<char*>(kEntry);  // execve only reads it
  env[count + 1] = nullptr;
  ::execve(self, argv, env);
  // The file is gone (replaced since this start) or cannot be run again: the
  // program runs on as it is, with libgomp's own defaults.
  ::munmap(memory, bytes);
}

}  // namespace common::openmp_wait
