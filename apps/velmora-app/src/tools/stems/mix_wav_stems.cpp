#include "tools/stems/mix_wav_stems.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "velmora/audio/float_wav_writer.h"
#include "velmora/audio/wav_reader.h"

namespace velmora::app::tools::stems {

namespace fs = std::filesystem;

namespace {

// Opens one input: the header, then the samples.
common::Result<audio::WavAudio> read_input(const fs::path& path, std::string_view read_text) {
  auto info = audio::probe_wav(path);
  if (!info) return common::fail(fmt::format("Failed to open {}: {}", path.string(), info.error().message));
  auto audio = audio::read_wav(path, audio::WavReadMode::Lenient);
  if (!audio) return common::fail(fmt::format(fmt::runtime(read_text), audio.error().message));
  return audio;
}

}  // namespace

common::Result<void> mix_wav_stems(const std::vector<fs::path>& inputs, const fs::path& output) {
  if (inputs.empty()) return common::fail("No input files to mix");
  auto first = read_input(inputs.front(), "Failed to read samples: {}");
  if (!first) return common::fail(first.error());
  const audio::WavLayout& layout = first->layout;
  std::vector<float>& mix = first->samples;

  for (std::size_t i = 1; i < inputs.size(); ++i) {
    auto next = read_input(inputs[i], "Failed to read: {}");
    if (!next) return common::fail(next.error());
    // Samples of another layout would be added frame-shifted or at the wrong
    // speed: refuse the mix instead of writing noise.
    if (next->layout.channels != layout.channels || next->layout.sample_rate != layout.sample_rate) {
      return common::fail(fmt::format("Cannot mix {}: {} channels at {} Hz, the first file has {} channels at {} Hz",
                                      inputs[i].string(), next->layout.channels, next->layout.sample_rate,
                                      layout.channels, layout.sample_rate));
    }
    const std::size_t n = std::min(mix.size(), next->samples.size());
    for (std::size_t k = 0; k < n; ++k) mix[k] += next->samples[k];
  }

  float peak = 0.0f;
  for (float s : mix) peak = std::max(peak, std::fabs(s));
  if (peak > 1.0f) {
    const float divisor = peak * 1.05f;
    for (float& s : mix) s /= divisor;
  }

  auto writer = audio::FloatWavWriter::create(output, layout.sample_rate, layout.channels);
  if (!writer) return common::fail(fmt::format("Failed to create WAV: {}", writer.error().message));
  if (auto w = writer->write(mix); !w) return common::fail(fmt::format("Failed to write: {}", w.error().message));
  if (auto f = writer->finish(); !f) return common::fail(fmt::format("Failed to finalize: {}", f.error().message));
  return {};
}

}  // namespace velmora::app::tools::stems
