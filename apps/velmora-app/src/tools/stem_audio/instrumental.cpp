/*
 * Builds the signal without vocals in one of two ways: by summing every stem but the vocals, or,
 * when a source mix is given, by subtracting the vocals from it. Samples are planar, one full row
 * per channel. Overload handling runs once, on the finished signal, because partial sums may pass
 * full scale and come back.
 */
#include "tools/stem_audio/instrumental.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora::app::tools::stem_audio {

namespace {

void apply(Overload overload, std::vector<float>& samples) {
  switch (overload) {
    case Overload::Keep:
      break;
    case Overload::Clamp:
      for (float& v : samples) v = std::clamp(v, -1.0f, 1.0f);
      break;
    case Overload::Scale: {
      float peak = 0.0f;
      for (float v : samples) peak = std::max(peak, std::fabs(v));
      // A peak of 2.0 gives a divisor of 2.1 and a new peak of about 0.952; a signal peaking at
      // exactly 1.0 or below is left untouched.
      if (peak > 1.0f) {
        // A little headroom below full scale.
        const float divisor = peak * 1.05f;
        for (float& v : samples) v /= divisor;
      }
      break;
    }
  }
}

}  // namespace

InstrumentalSum::InstrumentalSum(std::size_t channels, std::size_t frames)
    : sum_{.channels = channels, .frames = frames, .samples = std::vector<float>(channels * frames, 0.0f)} {}

// Only the channels and frames both sides share are added, so a shorter stem adds nothing to the
// tail and a longer one is cut.
void InstrumentalSum::add(const velmora::audio::StemSamples& stem) {
  const std::size_t n = std::min(sum_.frames, stem.frames);
  for (std::size_t c = 0; c < sum_.channels && c < stem.channels; ++c) {
    float* row = sum_.samples.data() + c * sum_.frames;
    for (std::size_t f = 0; f < n; ++f) row[f] += stem.at(c, f);
  }
}

// Moves the buffer out, so the sum must not be used afterwards.
InstrumentalSignal InstrumentalSum::finish(Overload overload) && {
  apply(overload, sum_.samples);
  return std::move(sum_);
}

InstrumentalSignal instrumental(const InstrumentalInput& input) {
  const velmora::audio::StemSamples& vocals = input.stems[input.vocals];
  if (input.source == nullptr) {
    InstrumentalSum sum(vocals.channels, vocals.frames);
    for (std::size_t s = 0; s < input.stems.size(); ++s) {
      if (s != input.vocals) sum.add(input.stems[s]);
    }
    return std::move(sum).finish(input.overload);
  }
  const velmora::audio::StemSamples& source = *input.source;
  InstrumentalSignal out{.channels = vocals.channels, .frames = 0, .samples = {}};
  // With 96000 source samples in 2 channels and 48100 vocal frames, the result has 48000 frames.
  out.frames = source.channels == 0 ? 0 : std::min(source.samples.size() / source.channels, vocals.frames);
  out.samples.assign(out.channels * out.frames, 0.0f);
  for (std::size_t c = 0; c < out.channels; ++c) {
    float* row = out.samples.data() + c * out.frames;
    for (std::size_t f = 0; f < out.frames; ++f) row[f] = source.at(c, f) - vocals.at(c, f);
  }
  apply(input.overload, out.samples);
  return out;
}

}  // namespace velmora::app::tools::stem_audio
