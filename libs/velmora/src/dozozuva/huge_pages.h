#pragma once
// Large sample and file buffers are touched once, front to back; on machines
// where every 4 KiB page fault is costly, asking for transparent huge pages
// for them cuts the faults by a factor of 512. Advice only: without huge
// pages nothing changes.

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace velmora::dozozuva {

inline void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Faults a large buffer's pages in on a thread of its own, front to back,
// while the caller fills the buffer from the front: the kernel's zeroing of
// fresh pages then runs beside the filling instead of inside it. Pages the
// caller reaches first are simply faulted in by the caller; populating never
// changes what a page holds. Stops (and joins) when destroyed. Kernels
// without the populate advice make it a no-op.
class PrefaultAhead {
 public:
  PrefaultAhead(const void* data, std::size_t bytes) {
    if (bytes < 4 * kStep) return;
    thread_ = std::thread([this, begin = reinterpret_cast<std::uintptr_t>(data), bytes] {
      const std::uintptr_t page = 4096;
      const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
      const std::uintptr_t end = (begin + bytes) & ~(page - 1);
      for (std::uintptr_t at = first; at < end && !stop_.load(std::memory_order_relaxed); at += kStep) {
        const std::size_t n = static_cast<std::size_t>(std::min(kStep, end - at));
        if (::madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) return;
      }
    });
  }
  PrefaultAhead(const PrefaultAhead&) = delete;
  PrefaultAhead& operator=(const PrefaultAhead&) = delete;
  ~PrefaultAhead() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::uintptr_t kStep = std::uintptr_t{4} << 20;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velmora::dozozuva
