#include "common/free_memory.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>

namespace common {

void release_free_memory() {
  // jemalloc's control entry, found at run time: only some programs link it.
  using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
  static const auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl != nullptr) {
    // 4096 is MALLCTL_ARENAS_ALL: every arena at once.
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace common
