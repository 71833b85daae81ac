#pragma once
// Writing the stems of the in-process engines that answer channels x frames
// rows (BS-RoFormer and the ONNX engine) as 32-bit float WAV files, with the
// instrumental file they add.

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.h"
#include "ovri/quib/music/tessel/engine/bsroformer/separate.h"
#include "tools/stem_audio/stem_audio.h"
#include "velmora/audio/stem_wav.h"

namespace velmora::app::tools::tessel {

using StemSignal = ovri::quib::music::tessel::engine::bsroformer::StemSignal;

// Writes "{name}.wav" for every stem in order into `folder` (each replaced
// when it exists), with `header_channels` and `rate` in the headers, then,
// when a stem is named "vocals" (the first such), "instrumental.wav": the
// song minus the vocals when `source` is given, else the sum of every other
// stem (stem_audio::instrumental), unclamped. The first failure ends it with
// `texts`; `before_write`, when given, is called before each file is created
// and its error ends it too. Blocking.
common::Result<void> write_engine_stems(const std::filesystem::path& folder, std::span<const StemSignal> stems,
                                        const velmora::audio::StemSamples* source, std::uint32_t rate,
                                        std::uint16_t header_channels, const velmora::audio::StemWavTexts& texts,
                                        const stem_audio::BeforeWrite& before_write = {});

}  // namespace velmora::app::tools::tessel
