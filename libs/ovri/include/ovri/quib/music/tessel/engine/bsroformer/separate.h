#pragma once
// Separation of a whole song with a loaded BS-RoFormer engine: chunked STFT,
// the network's complex masks, inverse STFT and crossfaded overlap-add.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ovri/quib/music/tessel/engine/bsroformer/engine.h"
#include "ovri/quib/music/tessel/engine/separation_error.h"

namespace ovri::quib::music::tessel::engine::bsroformer {

struct StemSignal {
  std::string name;
  std::size_t channels = 0;
  std::size_t frames = 0;
  std::vector<float> samples;  // channels x frames, row-major: row c is channel c

  std::span<const float> channel(std::size_t c) const { return {samples.data() + c * frames, frames}; }
};

struct SeparationOutput {
  std::vector<StemSignal> stems;  // in mask-estimator order
  std::uint64_t duration_ms = 0;  // the whole call, on a monotonic clock
};

// "vocals" for one stem; "bass", "drums", "other", "vocals", "guitar", "piano"
// for six; otherwise "stem_0", "stem_1", ...
std::vector<std::string> stem_names(std::size_t num_stems);

// Separates interleaved 32-bit float samples (2 channels when the engine's
// configuration is stereo, else 1; a trailing incomplete frame is ignored).
// Errors (kind Inference): "Input tensor failed: {}", "Forward failed: {}",
// "Device transfer: {}", "Flatten: {}", "To vec: {}"; a zero chunk step is
// refused with kind Config.
SeparationResult<SeparationOutput> separate_bsroformer(const BsRoformerEngine& engine, std::span<const float> samples);

}  // namespace ovri::quib::music::tessel::engine::bsroformer
