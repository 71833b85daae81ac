#pragma once
// The TPDF dither of the signal stages, a block of samples at a time, with the
// very noise that one pass of DitherNoise from the seed gives every sample.
//
// Within a block the generator runs as eight lanes side by side, each lane a
// consecutive run of the block's samples started by jumping the generator
// ahead, so that the compiler can keep the eight states in one vector. The
// sum and its grouping stay those of the scalar definition (no fused
// multiply-add), so the output is bit-identical to it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::dozozuva {

// The generator state after `steps` steps from the seed.
std::uint64_t dither_state_after(std::uint64_t steps);

class DitherBlocks {
 public:
  // Samples per block: the generator's lanes run over this many at once.
  static constexpr std::size_t kBlockSamples = 4096;

  // Noise of one step of a `bits`-wide signed integer (1 to 31), the generator
  // standing where a pass from the seed stands for sample `first_sample`.
  DitherBlocks(std::uint8_t bits, std::uint64_t first_sample);

  // Moves on by `samples` samples without making their noise; whole blocks
  // cost a few table look-ups each.
  void skip(std::size_t samples);

  // dst[i] = clamp((A u2 - h) + ((A u1 - h) + src[i]), -1, 1) for the next
  // `count` samples; dst may be src.
  void apply(const float* src, float* dst, std::size_t count);

  // The two offsets A u - h of the next `count` samples.
  void offsets(float* first, float* second, std::size_t count);

 private:
  std::uint64_t state_;
  float a_;
  float h_;
};

// dst[i] = clamp(second[i] + (first[i] + src[i]), -1, 1); dst may be src.
void add_dither_offsets(const float* src, float* dst, const float* first, const float* second, std::size_t count);

// The offsets of the first `count` samples from the seed, made once: for
// signals whose dither starts from the seed again and again (every chunk of
// a stream), which then costs one addition per sample.
class SeedDither {
 public:
  SeedDither(std::uint8_t bits, std::size_t count);
  std::size_t size() const { return first_.size(); }
  // The offsets for add_dither_offsets.
  const float* first() const { return first_.data(); }
  const float* second() const { return second_.data(); }

 private:
  std::vector<float> first_;
  std::vector<float> second_;
};

}  // namespace velmora::dozozuva
