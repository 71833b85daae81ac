#include "dither_blocks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "velmora/dozozuva/pipeline.h"

// Each kernel is built for AVX-512, AVX2 and the baseline; the loader picks
// the widest the processor has.
#define DOZOZUVA_CPU_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

namespace velmora::dozozuva {

namespace {

constexpr std::size_t kLanes = 8;
constexpr std::size_t kLaneSamples = DitherBlocks::kBlockSamples / kLanes;
constexpr std::uint64_t kMultiplier = 0x2545f4914f6cdd1dULL;
constexpr float kUnit = 1.0f / 16777216.0f;

// The xorshift step is linear over GF(2): a 64 x 64 bit matrix, kept as the
// images of the 64 unit vectors. Powers of it jump the generator ahead.
using BitMatrix = std::array<std::uint64_t, 64>;

std::uint64_t transform_bits(const BitMatrix& m, std::uint64_t v) {
  std::uint64_t r = 0;
  for (int i = 0; v; ++i, v >>= 1)
    if (v & 1) r ^= m[static_cast<std::size_t>(i)];
  return r;
}

BitMatrix compose(const BitMatrix& a, const BitMatrix& b) {  // a after b
  BitMatrix r{};
  for (std::size_t i = 0; i < 64; ++i) r[i] = transform_bits(a, b[i]);
  return r;
}

BitMatrix step_matrix() {
  BitMatrix m{};
  for (std::size_t i = 0; i < 64; ++i) {
    std::uint64_t s = std::uint64_t{1} << i;
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    m[i] = s;
  }
  return m;
}

BitMatrix power_of_step(std::uint64_t steps) {
  BitMatrix result{};
  for (std::size_t i = 0; i < 64; ++i) result[i] = std::uint64_t{1} << i;
  BitMatrix power = step_matrix();
  for (; steps; steps >>= 1) {
    if (steps & 1) result = compose(power, result);
    if (steps > 1) power = compose(power, power);
  }
  return result;
}

// A jump over a fixed number of samples (two steps each) as eight tables of
// 256 entries, one per byte of the state: eight look-ups per jump.
struct Jump {
  std::array<std::array<std::uint64_t, 256>, 8> table{};
  explicit Jump(std::size_t samples) {
    const BitMatrix m = power_of_step(2 * samples);
    for (std::size_t byte = 0; byte < 8; ++byte)
      for (std::size_t v = 0; v < 256; ++v)
        table[byte][v] = transform_bits(m, static_cast<std::uint64_t>(v) << (8 * byte));
  }
  std::uint64_t operator()(std::uint64_t s) const {
    std::uint64_t r = 0;
    for (std::size_t byte = 0; byte < 8; ++byte) r ^= table[byte][(s >> (8 * byte)) & 0xFF];
    return r;
  }
};

const Jump& lane_jump() {
  static const Jump jump(kLaneSamples);
  return jump;
}

const Jump& block_jump() {
  static const Jump jump(DitherBlocks::kBlockSamples);
  return jump;
}

constexpr std::size_t kLongJumpSamples = 16 * DitherBlocks::kBlockSamples;

const Jump& long_jump() {
  static const Jump jump(kLongJumpSamples);
  return jump;
}

inline std::uint64_t step(std::uint64_t s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

inline float uniform(std::uint64_t s) { return static_cast<float>((s * kMultiplier) >> 40) * kUnit; }

using U64x8 = std::uint64_t __attribute__((vector_size(64)));
using I32x8 = std::int32_t __attribute__((vector_size(32)));
using F32x8 = float __attribute__((vector_size(32)));

using I32x8m = std::int32_t __attribute__((vector_size(32)));

// Turns rows[t][j] into rows[j][t] (an 8 x 8 transpose) in three rounds of
// two-vector shuffles.
inline void transpose(F32x8 (&r)[kLanes]) {
  F32x8 a[kLanes];
  for (std::size_t p = 0; p < kLanes; p += 2) {
    a[p] = __builtin_shuffle(r[p], r[p + 1], I32x8m{0, 8, 2, 10, 4, 12, 6, 14});
    a[p + 1] = __builtin_shuffle(r[p], r[p + 1], I32x8m{1, 9, 3, 11, 5, 13, 7, 15});
  }
  F32x8 b[kLanes];
  for (std::size_t p = 0; p < kLanes; p += 4) {
    b[p] = __builtin_shuffle(a[p], a[p + 2], I32x8m{0, 1, 8, 9, 4, 5, 12, 13});
    b[p + 2] = __builtin_shuffle(a[p], a[p + 2], I32x8m{2, 3, 10, 11, 6, 7, 14, 15});
    b[p + 1] = __builtin_shuffle(a[p + 1], a[p + 3], I32x8m{0, 1, 8, 9, 4, 5, 12, 13});
    b[p + 3] = __builtin_shuffle(a[p + 1], a[p + 3], I32x8m{2, 3, 10, 11, 6, 7, 14, 15});
  }
  for (std::size_t p = 0; p < 4; ++p) {
    r[p] = __builtin_shuffle(b[p], b[p + 4], I32x8m{0, 1, 2, 3, 8, 9, 10, 11});
    r[p + 4] = __builtin_shuffle(b[p], b[p + 4], I32x8m{4, 5, 6, 7, 12, 13, 14, 15});
  }
}

// Runs the eight lanes (states in `lanes`, left at their ends) over
// kLaneSamples samples each; lane j writes samples j * kLaneSamples + t. Eight
// steps of the lanes are made at a time and turned, so that each lane's eight
// samples go out in one store.
DOZOZUVA_CPU_CLONES void lane_offsets(std::uint64_t* lanes, float a, float h, float* first, float* second) {
  U64x8 s;
  std::memcpy(&s, lanes, sizeof s);
  for (std::size_t t = 0; t < kLaneSamples; t += kLanes) {
    F32x8 n1[kLanes];
    F32x8 n2[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      const U64x8 m1 = (s * kMultiplier) >> 40;
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      const U64x8 m2 = (s * kMultiplier) >> 40;
      // The products shifted right by 40 fit 24 bits: exact as 32-bit integers.
      const F32x8 u1 = __builtin_convertvector(__builtin_convertvector(m1, I32x8), F32x8) * kUnit;
      const F32x8 u2 = __builtin_convertvector(__builtin_convertvector(m2, I32x8), F32x8) * kUnit;
      n1[k] = a * u1 - h;
      n2[k] = a * u2 - h;
    }
    transpose(n1);
    transpose(n2);
    for (std::size_t j = 0; j < kLanes; ++j) {
      std::memcpy(first + j * kLaneSamples + t, &n1[j], sizeof n1[j]);
      std::memcpy(second + j * kLaneSamples + t, &n2[j], sizeof n2[j]);
    }
  }
  std::memcpy(lanes, &s, sizeof s);
}

DOZOZUVA_CPU_CLONES void add_offsets(const float* src, float* dst, const float* first, const float* second,
                                     std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const float y = second[i] + (first[i] + src[i]);
    dst[i] = y < -1.0f ? -1.0f : (y > 1.0f ? 1.0f : y);
  }
}

}  // namespace

void add_dither_offsets(const float* src, float* dst, const float* first, const float* second, std::size_t count) {
  add_offsets(src, dst, first, second, count);
}

SeedDither::SeedDither(std::uint8_t bits, std::size_t count) : first_(count), second_(count) {
  DitherBlocks noise(bits, 0);
  for (std::size_t at = 0; at < count; at += DitherBlocks::kBlockSamples) {
    const std::size_t n = std::min(DitherBlocks::kBlockSamples, count - at);
    noise.offsets(first_.data() + at, second_.data() + at, n);
  }
}

std::uint64_t dither_state_after(std::uint64_t steps) {
  std::uint64_t state = DitherNoise::kSeed;
  BitMatrix power = step_matrix();
  for (; steps; steps >>= 1) {
    if (steps & 1) state = transform_bits(power, state);
    if (steps > 1) power = compose(power, power);
  }
  return state;
}

DitherBlocks::DitherBlocks(std::uint8_t bits, std::uint64_t first_sample)
    : state_(dither_state_after(2 * first_sample)),
      a_(std::ldexp(1.0f, -(static_cast<int>(bits) - 1))),
      h_(a_ * 0.5f) {}

void DitherBlocks::offsets(float* first, float* second, std::size_t count) {
  if (count == kBlockSamples) {
    const Jump& jump = lane_jump();
    alignas(64) std::uint64_t lanes[kLanes];
    lanes[0] = state_;
    for (std::size_t j = 1; j < kLanes; ++j) lanes[j] = jump(lanes[j - 1]);
    lane_offsets(lanes, a_, h_, first, second);
    state_ = lanes[kLanes - 1];  // the last lane ends where the block does
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    state_ = step(state_);
    first[i] = a_ * uniform(state_) - h_;
    state_ = step(state_);
    second[i] = a_ * uniform(state_) - h_;
  }
}

void DitherBlocks::skip(std::size_t samples) {
  for (const Jump& far = long_jump(); samples >= kLongJumpSamples; samples -= kLongJumpSamples) state_ = far(state_);
  for (const Jump& near = block_jump(); samples >= kBlockSamples; samples -= kBlockSamples) state_ = near(state_);
  for (; samples > 0; --samples) state_ = step(step(state_));
}

void DitherBlocks::apply(const float* src, float* dst, std::size_t count) {
  alignas(64) float first[kBlockSamples];
  alignas(64) float second[kBlockSamples];
  while (count > 0) {
    const std::size_t n = count < kBlockSamples ? count : kBlockSamples;
    offsets(first, second, n);
    add_offsets(src, dst, first, second, n);
    src += n;
    dst += n;
    count -= n;
  }
}

}  // namespace velmora::dozozuva
