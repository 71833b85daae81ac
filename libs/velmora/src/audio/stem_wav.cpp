/*
 * Writes one stem to a float WAV file, interleaving it first when its channels are stored one
 * after another. The writer is created, fed and finished in that order, and the first step to fail
 * ends the call with an error built from that step's text, the writer's reason and the caller's
 * kind.
 */
#include "velmora/audio/stem_wav.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velmora/audio/float_wav_writer.h"

namespace velmora::audio {

namespace {

common::Error failure(std::string_view text, std::string_view reason, std::string_view kind) {
  // The text is a format string known only at run time, hence fmt::runtime.
  return common::Error{std::string(kind), fmt::format(fmt::runtime(text), reason)};
}

}  // namespace

common::Result<void> write_stem_wav(const std::filesystem::path& path, const StemSamples& stem, std::uint32_t rate,
                                    std::uint16_t header_channels, const StemWavTexts& texts) {
  auto file = FloatWavWriter::create(path, rate, header_channels);
  if (!file) return common::fail(failure(texts.create, file.error().message, texts.kind));
  if (stem.layout == StemSamples::Layout::Interleaved) {
    if (auto written = file->write(stem.samples); !written) {
      return common::fail(failure(texts.sample, written.error().message, texts.kind));
    }
  } else {
    // One block of frames at a time keeps the interleaved copy small.
    constexpr std::size_t kBlockFrames = 65536;
    std::vector<float> block;
    for (std::size_t start = 0; start < stem.frames; start += kBlockFrames) {
      const std::size_t n = std::min(kBlockFrames, stem.frames - start);
      block.resize(n * stem.channels);
      for (std::size_t c = 0; c < stem.channels; ++c) {
        // Each channel's samples lie together, stem.frames long. With 2 channels of 100000 frames,
        // the second block (start 65536, n 34464) reads channel 1 from index 165536.
        const float* row = stem.samples.data() + c * stem.frames + start;
        for (std::size_t f = 0; f < n; ++f) block[f * stem.channels + c] = row[f];
      }
      if (auto written = file->write(block); !written) {
        return common::fail(failure(texts.sample, written.error().message, texts.kind));
      }
    }
  }
  if (auto done = file->finish(); !done) return common::fail(failure(texts.finalize, done.error().message, texts.kind));
  return {};
}

}  // namespace velmora::audio
