#pragma once
// The play state that the commands, the output thread and the render callback
// share: all atomics, so none of them ever waits for another.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/atomic_f32.h"
#include "audio/track.h"

namespace velmora::app::audio {

// Read-only after loading, except for each track's atomics.
using TrackList = std::vector<Track>;

struct Transport {
  std::atomic<std::uint64_t> position{0};  // output frames played, 0 to total_frames
  std::atomic<bool> playing{false};
  AtomicF32 master_volume{1.0f};  // 0.0 to 1.0
};

}  // namespace velmora::app::audio
