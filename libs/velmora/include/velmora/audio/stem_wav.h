#pragma once
// The one writer of stem files: a stem's samples, held per channel (planar
// rows) or frame by frame (interleaved), written as a 32-bit float WAV file
// with FloatWavWriter. Blocking file work.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.h"

namespace velmora::audio {

// A stem's samples: `channels` x `frames`, laid out either as rows (row c,
// channel c, is samples[c * frames, (c + 1) * frames)) or frame by frame.
struct StemSamples {
  enum class Layout { Planar, Interleaved };
  std::span<const float> samples;
  std::size_t channels = 2;
  std::size_t frames = 0;  // Planar only: an interleaved stem is written whole
  Layout layout = Layout::Planar;

  // Sample (c, f): 0 where the samples end before it.
  float at(std::size_t c, std::size_t f) const {
    const std::size_t i = layout == Layout::Planar ? c * frames + f : f * channels + c;
    return i < samples.size() ? samples[i] : 0.0f;
  }
};

// The failure texts of one caller: each "{}" takes the writer's or the
// system's text; `kind` becomes the error's kind.
struct StemWavTexts {
  std::string_view create;    // "WAV write failed: {}"
  std::string_view sample;    // "Sample write: {}"
  std::string_view finalize;  // "WAV finalize: {}"
  std::string_view kind;      // may be empty
};

// Creates (or replaces) `path` with `header_channels` and `rate` in its
// header and writes the samples frame by frame, channel by channel: a planar
// stem in blocks of frames, an interleaved one as it lies (an odd sample count
// included, which `finish` then refuses).
common::Result<void> write_stem_wav(const std::filesystem::path& path, const StemSamples& stem, std::uint32_t rate,
                                    std::uint16_t header_channels, const StemWavTexts& texts);

}  // namespace velmora::audio
