/*
 * Writes one separated stem as a float WAV file, turning the engine's channel-after-channel layout
 * into interleaved frames block by block. Working in blocks keeps the extra memory small however
 * long the stem is.
 */
#include "stem_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "velmora/audio/float_wav_writer.h"

namespace velmora::app::sepbench {

common::Result<void> write_stem_file(const std::filesystem::path& path,
                                     const ovri::quib::music::tessel::engine::bsroformer::StemSignal& stem,
                                     std::uint32_t sample_rate) {
  auto file = audio::FloatWavWriter::create(path, sample_rate, static_cast<std::uint16_t>(stem.channels));
  if (!file) return common::fail(fmt::format("cannot create: {}", file.error().message), "io");
  std::vector<float> block;
  constexpr std::size_t kBlockFrames = 4096;
  for (std::size_t start = 0; start < stem.frames; start += kBlockFrames) {
    // The last block may be shorter: 10000 frames go out as 4096, 4096 and 1808. A stem of 0
    // frames skips the loop and still gets a finished file.
    const std::size_t n = std::min(kBlockFrames, stem.frames - start);
    block.resize(n * stem.channels);
    // With 10000 stereo frames and start 4096, frame i = 1 of channel c = 1 moves from
    // samples[14097] to block[3].
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < stem.channels; ++c)
        block[i * stem.channels + c] = stem.samples[c * stem.frames + start + i];
    if (auto written = file->write(block); !written) {
      return common::fail(fmt::format("cannot write: {}", written.error().message), "io");
    }
  }
  if (auto done = file->finish(); !done) {
    return common::fail(fmt::format("cannot finalise: {}", done.error().message), "io");
  }
  return {};
}

}  // namespace velmora::app::sepbench
