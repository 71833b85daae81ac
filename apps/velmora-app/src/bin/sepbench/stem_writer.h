#pragma once
// The stem file: the shared 32-bit float WAV form (68-byte
// WAVE_FORMAT_EXTENSIBLE header) at the model's sample rate, with the stem's
// channels (2 for a stereo model), the samples frame by frame.

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "ovri/quib/music/tessel/engine/bsroformer/separate.h"

namespace velmora::app::sepbench {

// Creates (or truncates) `path`, writes the header with both sizes 0, the
// samples [channel][frame] interleaved, then the final sizes. The header
// states `sample_rate`: the rate the model separates at, which is the rate
// of the samples it returns.
common::Result<void> write_stem_file(const std::filesystem::path& path,
                                     const ovri::quib::music::tessel::engine::bsroformer::StemSignal& stem,
                                     std::uint32_t sample_rate);

}  // namespace velmora::app::sepbench
