#pragma once
// A 32-bit float in a lock-free 32-bit atomic, stored as its bit pattern.

#include <atomic>
#include <bit>
#include <cstdint>

namespace velmora::app::audio {

class AtomicF32 {
 public:
  explicit AtomicF32(float value = 0.0f) : bits_(std::bit_cast<std::uint32_t>(value)) {}
  float load(std::memory_order order = std::memory_order_relaxed) const {
    return std::bit_cast<float>(bits_.load(order));
  }
  void store(float value, std::memory_order order = std::memory_order_relaxed) {
    bits_.store(std::bit_cast<std::uint32_t>(value), order);
  }

 private:
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
  std::atomic<std::uint32_t> bits_;
};

}  // namespace velmora::app::audio
