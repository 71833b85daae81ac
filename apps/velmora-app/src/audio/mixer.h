#pragma once
// The mixer: turns the player's tracks into one period of output samples.
//
// Per call (one device period, or one slice of a long one):
// - paused: silence, and every meter falls to 0.92 of itself (to 0.0 below 0.001);
// - playing: every track read at its own rate ratio (its rate over the
//   device's) with linear interpolation, scaled by its gain (solo wins over
//   mute: with any track soloed only soloed tracks sound), summed in track
//   order, times the master volume, limited to -1.0..1.0; channel 0 gets the
//   left sum, channel 1 the right (a mono track feeds both), higher channels
//   silence. At the end of the longest track the rest of the period is
//   silence and playing stops. Meters: the larger of this call's peak and
//   0.85 of the last value, at most 1.0.
// - the position moves by the frames mixed with a compare-and-swap against the
//   value read at the start: a seek made meanwhile wins, and then playing is
//   left as it is.
//
// Everything the mixer needs is sized when it is built; mix() allocates
// nothing, takes no lock and never blocks, so it may run on the system's
// audio thread. Volumes, flags and the position are read once per call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/transport.h"

namespace velmora::app::audio {

inline constexpr float kMeterDecayPaused = 0.92f;
inline constexpr float kMeterDecayPlaying = 0.85f;
inline constexpr float kMeterFloor = 0.001f;

// The output limit: values within -1.0..1.0 pass unchanged, values beyond
// stay at full scale, NaN becomes silence.
inline float limit(float x) {
  if (x > 1.0f) return 1.0f;
  if (x < -1.0f) return -1.0f;
  return x == x ? x : 0.0f;
}

class Mixer {
 public:
  // Frames one mix() call takes at most.
  static constexpr std::size_t kMaxFrames = 4096;

  Mixer(std::shared_ptr<TrackList> tracks, std::shared_ptr<Transport> transport, std::uint64_t total_frames,
        std::uint32_t device_rate, std::uint16_t channels);

  // Fills frames × channels samples of `out`; frames ≤ kMaxFrames.
  void mix(float* out, std::size_t frames) noexcept;

  std::uint16_t channels() const { return channels_; }

 private:
  void decay_meters() noexcept;

  std::shared_ptr<TrackList> tracks_;
  std::shared_ptr<Transport> transport_;
  std::uint64_t total_frames_;
  std::uint16_t channels_;
  std::vector<double> ratios_;  // per track: its rate / the device rate
  std::vector<float> sum_l_, sum_r_;
  std::vector<float> input_l_, input_r_;  // per track: this call's largest |left| and |right|
};

}  // namespace velmora::app::audio
