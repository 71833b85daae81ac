#pragma once
// Hands the memory the allocator keeps for reuse back to the system. The
// programs keep freed pages for reuse (jemalloc's settings, see the
// application's programs), so work that briefly holds a large buffer (a
// separation, a large reply read into memory) calls this when it is done,
// and an idle process does not keep its peak. Under jemalloc it purges every
// arena, under glibc's allocator it trims the heaps.

namespace common {

void release_free_memory();

}  // namespace common
