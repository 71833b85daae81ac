#include "tools/stem_audio/instrumental.h"

#include <algorithm>

namespace velmora::app::tools::stem_audio {

InstrumentalSignal instrumental(const InstrumentalInput& input) {
  const velmora::audio::StemSamples& vocals = input.stems[input.vocals];
  InstrumentalSignal out{.channels = vocals.channels, .frames = vocals.frames, .samples = {}};
  if (input.source != nullptr) {
    const velmora::audio::StemSamples& source = *input.source;
    out.frames = source.channels == 0 ? 0 : std::min(source.samples.size() / source.channels, vocals.frames);
    out.samples.assign(out.channels * out.frames, 0.0f);
    for (std::size_t c = 0; c < out.channels; ++c) {
      float* row = out.samples.data() + c * out.frames;
      for (std::size_t f = 0; f < out.frames; ++f) row[f] = source.at(c, f) - vocals.at(c, f);
    }
  } else {
    out.samples.assign(out.channels * out.frames, 0.0f);
    for (std::size_t s = 0; s < input.stems.size(); ++s) {
      if (s == input.vocals) continue;
      const velmora::audio::StemSamples& stem = input.stems[s];
      const std::size_t n = std::min(out.frames, stem.frames);
      for (std::size_t c = 0; c < out.channels && c < stem.channels; ++c) {
        float* sum = out.samples.data() + c * out.frames;
        for (std::size_t f = 0; f < n; ++f) sum[f] += stem.at(c, f);
      }
    }
  }
  if (input.clamp) {
    for (float& v : out.samples) v = std::clamp(v, -1.0f, 1.0f);
  }
  return out;
}

}  // namespace velmora::app::tools::stem_audio
