#include "tools/tessel/engine_stems.h"

#include <fmt/format.h>

#include <algorithm>

#include "velmora/audio/float_wav_writer.h"

namespace velmora::app::tools::tessel {

namespace fs = std::filesystem;

common::Result<void> write_stem_signal(const fs::path& path, const StemSignal& stem, std::uint32_t rate,
                                       std::uint16_t channels, const StemWriteTexts& texts) {
  auto file = velmora::audio::FloatWavWriter::create(path, rate, channels);
  if (!file) return common::fail(fmt::format(fmt::runtime(texts.create), file.error().message));
  // One block of frames at a time keeps the interleaved copy small.
  constexpr std::size_t kBlockFrames = 65536;
  std::vector<float> block;
  for (std::size_t start = 0; start < stem.frames; start += kBlockFrames) {
    const std::size_t n = std::min(kBlockFrames, stem.frames - start);
    block.resize(n * stem.channels);
    for (std::size_t f = 0; f < n; ++f) {
      for (std::size_t c = 0; c < stem.channels; ++c) block[f * stem.channels + c] = stem.channel(c)[start + f];
    }
    if (auto written = file->write(block); !written) {
      return common::fail(fmt::format(fmt::runtime(texts.sample), written.error().message));
    }
  }
  if (auto done = file->finish(); !done) {
    return common::fail(fmt::format(fmt::runtime(texts.finalize), done.error().message));
  }
  return {};
}

const StemSignal* find_vocals(std::span<const StemSignal> stems) {
  for (const auto& stem : stems) {
    if (stem.name == "vocals") return &stem;
  }
  return nullptr;
}

StemSignal source_minus_vocals(std::span<const float> source, std::size_t source_channels, const StemSignal& vocals) {
  StemSignal out{.name = "instrumental", .channels = vocals.channels, .frames = 0, .samples = {}};
  if (source_channels == 0) return out;
  out.frames = std::min(source.size() / source_channels, vocals.frames);
  out.samples.assign(out.channels * out.frames, 0.0f);
  for (std::size_t c = 0; c < out.channels; ++c) {
    const auto v = vocals.channel(c);
    float* row = out.samples.data() + c * out.frames;
    for (std::size_t f = 0; f < out.frames; ++f) {
      const std::size_t at = f * source_channels + c;
      row[f] = (at < source.size() ? source[at] : 0.0f) - v[f];
    }
  }
  return out;
}

StemSignal sum_without_vocals(std::span<const StemSignal> stems, const StemSignal& vocals) {
  StemSignal out{.name = "instrumental", .channels = vocals.channels, .frames = vocals.frames, .samples = {}};
  out.samples.assign(out.channels * out.frames, 0.0f);
  for (const auto& stem : stems) {
    if (&stem == &vocals) continue;
    for (std::size_t c = 0; c < out.channels && c < stem.channels; ++c) {
      const auto row = stem.channel(c);
      float* sum = out.samples.data() + c * out.frames;
      const std::size_t n = std::min(out.frames, stem.frames);
      for (std::size_t f = 0; f < n; ++f) sum[f] += row[f];
    }
  }
  return out;
}

}  // namespace velmora::app::tools::tessel
