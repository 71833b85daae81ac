#pragma once
// The stem file: the shared 32-bit float stereo WAV form (68-byte
// WAVE_FORMAT_EXTENSIBLE header) at 44100 Hz, the samples frame by frame.

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "ovri/quib/music/tessel/engine/bsroformer/separate.h"

namespace velmora::app::sepbench {

// Creates (or truncates) `path`, writes the header with both sizes 0, the
// samples [channel][frame] interleaved, then the final sizes.
common::Result<void> write_stem_file(const std::filesystem::path& path,
                                     const ovri::quib::music::tessel::engine::bsroformer::StemSignal& stem);

}  // namespace velmora::app::sepbench
