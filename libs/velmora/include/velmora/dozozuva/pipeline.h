#pragma once
// The signal stages between decoding and encoding, in a fixed order: gain,
// peak normalisation, sample-rate conversion ("dragonbone") and TPDF dither
// ("dither"); whole-buffer and chunk-by-chunk forms.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "velmora/dozozuva/chunk_stream.h"
#include "velmora/dozozuva/sample_buffer.h"

namespace velmora::dozozuva {

struct StageSettings {
  std::optional<float> gain_db;               // applied to every sample
  std::optional<float> normalize_db;          // target peak in dBFS (whole-buffer form only)
  std::optional<std::uint32_t> target_rate;   // Hz; absent or equal to the input rate: no resampling
  bool dither = false;                        // run the dither stage
  std::uint8_t dither_bits = 16;              // 1 to 31 dither; other values leave samples unchanged
  bool dither_noise = true;                   // add the TPDF noise
};

// The dither noise generator: 64-bit xorshift (13, 7, 17) from a fixed seed;
// each value is the top 24 bits of state * 0x2545f4914f6cdd1d, scaled to [0, 1).
class DitherNoise {
 public:
  static constexpr std::uint64_t kSeed = 0xc0ffeeb0ba000000ULL;
  DitherNoise() = default;
  // The generator as it stands after `steps` steps from the seed.
  static DitherNoise after(std::uint64_t steps);
  float next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<float>((state_ * 0x2545f4914f6cdd1dULL) >> 40) * (1.0f / 16777216.0f);
  }

 private:
  explicit DitherNoise(std::uint64_t state) : state_(state) {}
  std::uint64_t state_ = kSeed;
};

// Adds triangular noise of one step of a `bits`-wide signed integer to every
// sample (generator started from the seed) and clamps to [-1, 1]. Bits outside
// 1 to 31 give an unchanged copy. The encoder then rounds to the nearest step.
SampleBuffer apply_tpdf_dither(const SampleBuffer& buffer, std::uint8_t bits);
// The same, in place on a list of samples.
void tpdf_dither_in_place(float* samples, std::size_t count, std::uint8_t bits);

// Runs the stages on a copy of the buffer; only resampling can fail.
common::Result<SampleBuffer> apply_signal_chain(const SampleBuffer& buffer, const StageSettings& settings);
// The same, reusing the buffer's storage.
common::Result<SampleBuffer> apply_signal_chain(SampleBuffer&& buffer, const StageSettings& settings);

// The stream form (no normalisation): reads `input` until it ends, forwards
// errors, sends processed chunks to `output`. Blocks its thread while waiting;
// start it on the runtime's blocking pool.
void run_stream_stage(StageSettings settings, ChunkStream input, std::size_t chunk_frames,
                      ChunkChannel::Sender output);

}  // namespace velmora::dozozuva
