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
// - gain changes (volume, mute, solo, master) are not taken in one sample,
//   which clicks: each gain moves in a straight line from where it is to its
//   new value over 5 ms (gain_ramp_frames), one step per frame, across as
//   many calls as that takes, and then holds the new value exactly. A change
//   during a ramp starts a new one from the gain reached. The first period
//   after silence (a new mixer, a pause, the end) starts at the gains as they
//   are, so a track muted before play never sounds; pausing, seeking and the
//   end still cut in or out at once.
// - the position moves by the frames mixed with a compare-and-swap against the
//   value read at the start: a seek made meanwhile wins, and then playing is
//   left as it is.
//
// Everything the mixer needs is sized when it is built; mix() allocates
// nothing, takes no lock and never blocks, so it may run on the system's
// audio thread. Volumes, flags and the position are read once per call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/transport.h"

namespace velmora::app::audio {

inline constexpr float kMeterDecayPaused = 0.92f;
inline constexpr float kMeterDecayPlaying = 0.85f;
inline constexpr float kMeterFloor = 0.001f;
// A gain change takes 5 ms: this many frames at `device_rate`, at least one.
inline constexpr std::uint32_t gain_ramp_frames(std::uint32_t device_rate) {
  return std::max<std::uint32_t>(1, device_rate / 200);
}

// The output limit: values within -1.0..1.0 pass unchanged, values beyond
// stay at full scale, NaN becomes silence.
inline float limit(float x) {
  if (x > 1.0f) return 1.0f;
  if (x < -1.0f) return -1.0f;
  return x == x ? x : 0.0f;
}

// One gain on its way to its target, frame by frame. Its value at a frame
// depends only on how far into the ramp that frame is, so any split of the
// output into periods gives the same samples.
class GainRamp {
 public:
  // Jumps to `gain` (no ramp).
  void reset(float gain) noexcept {
    from_ = to_ = gain;
    delta_ = 0.0f;
    done_ = length_ = 0;
  }
  // Heads for `gain` over `frames` frames from the value reached; the same
  // target again changes nothing.
  void retarget(float gain, std::uint32_t frames) noexcept {
    if (gain == to_) return;
    from_ = value();
    to_ = gain;
    length_ = frames;
    done_ = 0;
    delta_ = (to_ - from_) / static_cast<float>(frames);
  }
  // The gain of frame `f` of the coming frames (f = 0 is the next frame).
  float at(std::size_t f) const noexcept {
    const std::size_t i = done_ + f + 1;
    return i >= length_ ? to_ : from_ + delta_ * static_cast<float>(i);
  }
  // Frames of the coming ones that still move, before the gain holds.
  std::size_t moving() const noexcept { return length_ - done_; }
  // True when the gain holds at 0.0: nothing to mix.
  bool silent() const noexcept { return done_ == length_ && to_ == 0.0f; }
  float target() const noexcept { return to_; }
  void advance(std::size_t frames) noexcept {
    done_ = frames >= moving() ? length_ : done_ + static_cast<std::uint32_t>(frames);
  }

 private:
  // The gain of the last frame played.
  float value() const noexcept { return done_ == length_ ? to_ : from_ + delta_ * static_cast<float>(done_); }

  float from_ = 0.0f, to_ = 0.0f;
  float delta_ = 0.0f;  // per frame
  std::uint32_t done_ = 0, length_ = 0;
};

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
  // The gain the controls ask of `track` now.
  static float target_gain(const Track& track, bool solo_active) noexcept;

  std::shared_ptr<TrackList> tracks_;
  std::shared_ptr<Transport> transport_;
  std::uint64_t total_frames_;
  std::uint16_t channels_;
  std::uint32_t ramp_frames_;
  std::vector<double> ratios_;   // per track: its rate / the device rate
  std::vector<GainRamp> gains_;  // per track
  GainRamp master_;
  bool after_silence_ = true;  // the last call sounded nothing: start at the targets
  std::vector<float> sum_l_, sum_r_;
  std::vector<float> input_l_, input_r_;  // per track: this call's largest |left| and |right|
};

}  // namespace velmora::app::audio
