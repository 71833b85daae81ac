#pragma once
// One decoded file of the player, and the file's audio as a loader delivers it.

#include <atomic>
#include <cstdint>
#include <vector>

#include "audio/atomic_f32.h"

namespace velmora::app::audio {

// A file decoded whole: what a loader hands to the player.
struct DecodedTrack {
  std::vector<float> samples;         // interleaved by channel
  std::uint32_t sample_rate = 0;      // Hz, never 0 once loaded
  std::uint16_t channels = 0;         // never 0 once loaded
  std::uint16_t bits_per_sample = 0;  // the file's declared sample width

  std::uint64_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// A track of a player. The samples never change after loading; the controls
// and meters are atomics that commands and the mixer share without locks.
struct Track {
  std::vector<float> samples;
  double duration_secs = 0.0;
  AtomicF32 volume{1.0f};  // 0.0 to 2.0
  std::uint32_t sample_rate = 0;
  AtomicF32 peak_l{0.0f};  // 0.0 to 1.0
  AtomicF32 peak_r{0.0f};
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  std::atomic<bool> muted{false};
  std::atomic<bool> soloed{false};

  std::uint64_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

}  // namespace velmora::app::audio
