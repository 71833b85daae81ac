/*
 * Sums WAV files into one and scales the result down if it would clip. The first input fixes the
 * channel count, rate and length of the mix, and each later one must match its channels and rate
 * before it is added. The output is created only after all inputs have been read, so a bad input
 * leaves no partial mix behind.
 */
#include "tools/stems/mix_wav_stems.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "tools/stem_audio/instrumental.h"
#include "velmora/audio/stem_wav.h"
#include "velmora/audio/wav_reader.h"

namespace velmora::app::tools::stems {

namespace fs = std::filesystem;

namespace {

constexpr velmora::audio::StemWavTexts kTexts{.create = "Failed to create WAV: {}",
                                              .sample = "Failed to write: {}",
                                              .finalize = "Failed to finalize: {}",
                                              .kind = {}};

// Opens one input: the header, then the samples.
common::Result<velmora::audio::WavAudio> read_input(const fs::path& path, std::string_view read_text) {
  // Probing first separates a file that cannot be opened, reported with its path, from one whose
  // samples fail to read, reported with the caller's text.
  auto info = velmora::audio::probe_wav(path);
  if (!info) return common::fail(fmt::format("Failed to open {}: {}", path.string(), info.error().message));
  auto audio = velmora::audio::read_wav(path, velmora::audio::WavReadMode::Lenient);
  if (!audio) return common::fail(fmt::format(fmt::runtime(read_text), audio.error().message));
  return audio;
}

// The view borrows the samples, so `audio` must outlive its use.
velmora::audio::StemSamples interleaved(const velmora::audio::WavAudio& audio) {
  return {.samples = audio.samples,
          .channels = audio.layout.channels,
          .frames = audio.frames(),
          .layout = velmora::audio::StemSamples::Layout::Interleaved};
}

}  // namespace

common::Result<void> mix_wav_stems(const std::vector<fs::path>& inputs, const fs::path& output) {
  if (inputs.empty()) return common::fail("No input files to mix");
  velmora::audio::WavLayout layout;
  // Empty until the first file has been read, because the sum needs its channel count and length
  // up front.
  std::optional<stem_audio::InstrumentalSum> mix;
  // One input in memory at a time, beside the sum.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto next = read_input(inputs[i], i == 0 ? "Failed to read samples: {}" : "Failed to read: {}");
    if (!next) return common::fail(next.error());
    if (i == 0) {
      layout = next->layout;
      // The length is settled here: a longer later file is cut to it, and a shorter one adds
      // nothing past its end.
      mix.emplace(layout.channels, next->frames());
    } else if (next->layout.channels != layout.channels || next->layout.sample_rate != layout.sample_rate) {
      // Samples of another layout would be added frame-shifted or at the wrong
      // speed: refuse the mix instead of writing noise.
      return common::fail(fmt::format("Cannot mix {}: {} channels at {} Hz, the first file has {} channels at {} Hz",
                                      inputs[i].string(), next->layout.channels, next->layout.sample_rate,
                                      layout.channels, layout.sample_rate));
    }
    mix->add(interleaved(*next));
  }
  // Scaling lowers the whole mix evenly, where clamping would distort the peaks: a peak of 1.5
  // divides every sample by 1.575 and ends at about 0.95. finish consumes the sum, hence the move.
  const auto signal = std::move(*mix).finish(stem_audio::Overload::Scale);
  return velmora::audio::write_stem_wav(output, signal.view(), layout.sample_rate, layout.channels, kTexts);
}

}  // namespace velmora::app::tools::stems
