#pragma once
// Room for a signal whose length a container states before it is decoded. The
// statement is outside input and may lie: the room reserved up front is
// capped, and the list grows as the samples really arrive.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "huge_pages.h"

namespace velmora::dozozuva {

// 64 Mi samples (256 MiB): over twelve minutes of 44.1 kHz stereo.
inline constexpr std::uint64_t kMaxReservedSamples = std::uint64_t{1} << 26;

inline void reserve_claimed(std::vector<float>& samples, std::uint64_t claimed_frames, std::uint64_t channels) {
  if (claimed_frames == 0 || channels == 0) return;
  const std::uint64_t wanted =
      claimed_frames > kMaxReservedSamples / channels ? kMaxReservedSamples : claimed_frames * channels;
  samples.reserve(static_cast<std::size_t>(wanted));
  advise_huge_pages(samples.data(), samples.capacity() * sizeof(float));
}

}  // namespace velmora::dozozuva
