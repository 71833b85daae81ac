#include "encode/pcm_pack.h"

#include <cstring>

// Each kernel is built for AVX-512, AVX2 and the baseline; the loader picks
// the widest the processor has.
#define DOZOZUVA_CPU_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

namespace velmora::dozozuva::encode {

namespace {

// The integers are made eight at a time in vectors, a block at a time, then
// stored byte-packed.
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kWidth = 8;

using F32x8 = float __attribute__((vector_size(32)));
using F64x8 = double __attribute__((vector_size(64)));
using I32x8 = std::int32_t __attribute__((vector_size(32)));
using U8x16 = std::uint8_t __attribute__((vector_size(16)));

// The low three bytes of each of four little-endian 32-bit integers.
constexpr U8x16 kLow3Bytes = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15};

// The clamp as the scalar rule has it: NaN compares false both ways and passes.
inline F64x8 clamped(const float* in) {
  F32x8 x;
  std::memcpy(&x, in, sizeof x);
  x = x < -1.0f ? -1.0f : x;
  x = x > 1.0f ? 1.0f : x;
  return __builtin_convertvector(x, F64x8);
}

// Nearest step, halves away from zero; NaN gives 0.
inline I32x8 rounded(const float* in, double scale) {
  const F64x8 v = clamped(in) * scale;
  F64x8 r = v + (v < 0.0 ? -0.5 : 0.5);
  r = r == r ? r : 0.0;
  return __builtin_convertvector(r, I32x8);
}

// Truncation toward zero, 1.0 saturating to 2^31 - 1; NaN gives 0.
inline I32x8 truncated(const float* in) {
  F64x8 d = clamped(in) * 2147483648.0;
  d = d == d ? d : 0.0;
  d = d >= 2147483647.0 ? 2147483647.0 : d;
  return __builtin_convertvector(d, I32x8);
}

// Runs `make` over whole vectors into q and returns how many samples it made
// (the rest, under eight, the caller makes one by one).
template <class Make>
inline std::size_t make_vectors(const float* in, std::size_t n, std::int32_t* q, Make make) {
  std::size_t i = 0;
  for (; i + kWidth <= n; i += kWidth) {
    const I32x8 v = make(in + i);
    std::memcpy(q + i, &v, sizeof v);
  }
  return i;
}

template <class Make>
inline void make_rest(const float* in, std::size_t from, std::size_t n, std::int32_t* q, Make make) {
  if (from == n) return;
  alignas(32) float padded[kWidth] = {};
  std::memcpy(padded, in + from, (n - from) * sizeof(float));
  const I32x8 v = make(padded);
  std::memcpy(q + from, &v, (n - from) * sizeof(std::int32_t));
}

DOZOZUVA_CPU_CLONES void pack16(const float* in, std::size_t count, std::uint8_t* out) {
  alignas(64) std::int32_t q[kBlock];
  const auto make = [](const float* p) { return rounded(p, 32767.0); };
  while (count > 0) {
    const std::size_t n = count < kBlock ? count : kBlock;
    make_rest(in, make_vectors(in, n, q, make), n, q, make);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::int16_t>(q[i]);
      std::memcpy(out + 2 * i, &v, 2);
    }
    in += n;
    out += 2 * n;
    count -= n;
  }
}

DOZOZUVA_CPU_CLONES void pack24(const float* in, std::size_t count, std::uint8_t* out) {
  const auto make = [](const float* p) { return rounded(p, 8388607.0); };
  // Eight samples at a time, straight from the vector: the low three bytes of
  // each half's four gathered by one byte shuffle into twelve and stored as
  // sixteen; the four bytes too many are overwritten by the next store. The
  // loop stops while the last store still ends inside the output.
  std::size_t i = 0;
  for (; i + 10 <= count; i += kWidth) {
    const I32x8 v = make(in + i);
    U8x16 low;
    U8x16 high;
    std::memcpy(&low, &v, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char*>(&v) + sizeof low, sizeof high);
    low = __builtin_shuffle(low, kLow3Bytes);
    high = __builtin_shuffle(high, kLow3Bytes);
    std::memcpy(out + 3 * i, &low, sizeof low);
    std::memcpy(out + 3 * i + 12, &high, sizeof high);
  }
  // The last few samples (under ten) byte by byte.
  if (i == count) return;
  alignas(64) std::int32_t q[2 * kWidth];
  const std::size_t n = count - i;
  make_rest(in + i, make_vectors(in + i, n, q, make), n, q, make);
  for (std::size_t k = 0; k < n; ++k) {
    std::uint8_t* at = out + 3 * (i + k);
    at[0] = static_cast<std::uint8_t>(q[k]);
    at[1] = static_cast<std::uint8_t>(q[k] >> 8);
    at[2] = static_cast<std::uint8_t>(q[k] >> 16);
  }
}

DOZOZUVA_CPU_CLONES void pack32(const float* in, std::size_t count, std::uint8_t* out) {
  alignas(64) std::int32_t q[kBlock];
  while (count > 0) {
    const std::size_t n = count < kBlock ? count : kBlock;
    make_rest(in, make_vectors(in, n, q, truncated), n, q, truncated);
    std::memcpy(out, q, 4 * n);
    in += n;
    out += 4 * n;
    count -= n;
  }
}

}  // namespace

void pack_samples(WavDepth depth, const float* in, std::size_t count, std::uint8_t* out) {
  switch (depth) {
    case WavDepth::Bits16:
      pack16(in, count, out);
      break;
    case WavDepth::Bits24:
      pack24(in, count, out);
      break;
    case WavDepth::Bits32:
      pack32(in, count, out);
      break;
  }
}

}  // namespace velmora::dozozuva::encode
