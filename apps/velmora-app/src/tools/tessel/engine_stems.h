#pragma once
// Writing the stems of the in-process engines that answer channels x frames
// rows (BS-RoFormer and the ONNX engine) as 32-bit float WAV files, and the
// two instrumental mixes they add.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ovri/quib/music/tessel/engine/bsroformer/separate.h"

namespace velmora::app::tools::tessel {

using StemSignal = ovri::quib::music::tessel::engine::bsroformer::StemSignal;

// The failure texts of one engine body around the writer's or system's text.
struct StemWriteTexts {
  std::string_view create;    // "WAV write failed: {}"
  std::string_view sample;    // "Sample write: {}" / "Sample write failed: {}"
  std::string_view finalize;  // "WAV finalize: {}" / "WAV finalize failed: {}"
};

// Writes the rows interleaved (frame by frame, channel by channel) into
// `path` (replaced when it exists) with `channels` in the header. Blocking.
common::Result<void> write_stem_signal(const std::filesystem::path& path, const StemSignal& stem, std::uint32_t rate,
                                       std::uint16_t channels, const StemWriteTexts& texts);

// The first stem named "vocals", if any.
const StemSignal* find_vocals(std::span<const StemSignal> stems);

// Source minus vocals: min(source frames, vocals frames) frames, the vocals'
// channels; sample (c, f) = source[f * source_channels + c] - vocals(c, f),
// unclamped.
StemSignal source_minus_vocals(std::span<const float> source, std::size_t source_channels, const StemSignal& vocals);

// The sum of every stem but `vocals`, in stem order, over the vocals' frames
// and channels; a stem without frame f (or channel c) adds nothing. Unclamped.
StemSignal sum_without_vocals(std::span<const StemSignal> stems, const StemSignal& vocals);

}  // namespace velmora::app::tools::tessel
