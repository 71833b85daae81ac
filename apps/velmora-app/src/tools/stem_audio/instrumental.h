#pragma once
// The instrumental stem that the separation runs add beside a "vocals" stem:
// either the sum of every other stem, or the song minus the vocals. Pure
// arithmetic on samples the caller holds.

#include <cstddef>
#include <span>
#include <vector>

#include "velmora/audio/stem_wav.h"

namespace velmora::app::tools::stem_audio {

struct InstrumentalInput {
  std::span<const velmora::audio::StemSamples> stems;  // every stem, in stem order
  std::size_t vocals = 0;                              // the index of the vocals stem in `stems`
  // Set: the song minus the vocals; else the sum of every stem but the vocals.
  const velmora::audio::StemSamples* source = nullptr;
  bool clamp = false;  // each sample clamped to -1.0 .. 1.0
};

// Planar (row c is channel c), with the vocals' channels. Its frames: the
// vocals' (a sum: a stem without frame f or channel c adds nothing, stems
// added in stem order), or the smaller of the song's and the vocals' (the
// difference: song sample (c, f), 0 past the song's end, minus the vocals').
struct InstrumentalSignal {
  std::size_t channels = 0;
  std::size_t frames = 0;
  std::vector<float> samples;

  velmora::audio::StemSamples view() const { return {.samples = samples, .channels = channels, .frames = frames}; }
};

InstrumentalSignal instrumental(const InstrumentalInput& input);

}  // namespace velmora::app::tools::stem_audio
