#pragma once
// Large sample and file buffers are touched once, front to back; on machines
// where every 4 KiB page fault is costly, asking for transparent huge pages
// for them cuts the faults by a factor of 512. Advice only: without huge
// pages nothing changes.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace velmora::dozozuva {

inline void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace velmora::dozozuva
