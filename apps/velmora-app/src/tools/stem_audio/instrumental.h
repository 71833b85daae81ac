#pragma once
// The instrumental stem that the separation runs add beside a "vocals" stem:
// either the sum of every other stem, or the song minus the vocals; and the
// instrumental mix of stem files (InstrumentalSum, fed one stem at a time).
// Pure arithmetic on samples the caller holds.

#include <cstddef>
#include <span>
#include <vector>

#include "velmora/audio/stem_wav.h"

namespace velmora::app::tools::stem_audio {

// What becomes of instrumental samples beyond -1.0 .. 1.0.
enum class Overload {
  Keep,   // left as computed
  Clamp,  // each sample clamped to -1.0 .. 1.0
  Scale,  // a peak above 1.0 divides every sample by peak x 1.05; a peak of 1.0 or less is kept
};

struct InstrumentalInput {
  std::span<const velmora::audio::StemSamples> stems;  // every stem, in stem order
  std::size_t vocals = 0;                              // the index of the vocals stem in `stems`
  // Set: the song minus the vocals; else the sum of every stem but the vocals.
  const velmora::audio::StemSamples* source = nullptr;
  Overload overload = Overload::Keep;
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

// A sum of stems with a fixed channel count and length, starting from
// silence: each added stem's sample (c, f) goes to (c, f) where the sum has
// it (a stem without frame f or channel c adds nothing there). A caller that
// reads its stems one by one holds only the sum and the current stem.
class InstrumentalSum {
 public:
  InstrumentalSum(std::size_t channels, std::size_t frames);

  void add(const velmora::audio::StemSamples& stem);

  // The sum with `overload` applied; the sum is spent.
  InstrumentalSignal finish(Overload overload) &&;

 private:
  InstrumentalSignal sum_;
};

}  // namespace velmora::app::tools::stem_audio
