#pragma once
// The two ends of the band-split networks on the CPU: the band split (per band
// an RMS norm and a linear layer into the model width) and the mask
// estimators (per stem and band a small MLP closed by a gated linear unit).

#include <cstdint>
#include <span>
#include <vector>

#include "quib/music/tessel/engine/cpu/row_ops.h"

namespace ovri::quib::music::tessel::engine::cpu {

struct BandLinear {
  RmsNormParams norm;
  const float* weight = nullptr;  // [d, width]
  const float* bias = nullptr;    // [d]
  std::int64_t offset = 0;        // first input column of the band
  std::int64_t width = 0;
};

// out (frames x bands x d, row t * bands + b) = band b's norm and linear
// layer over its columns of every input row (ld_in apart).
void band_split(std::span<const BandLinear> bands, const float* input, std::int64_t ld_in, std::int64_t frames,
                std::int64_t d, float* out);

struct MlpLayer {
  const float* weight = nullptr;
  bool out_by_in = true;  // stored [out, in]; else [in, out]
  const float* bias = nullptr;
  std::int64_t in = 0;
  std::int64_t out = 0;
};

// One band of one mask estimator: its layers (tanh between them, none after
// the last) over band `band` of h, then the gated linear unit, whose `half`
// values per frame go to `out` (rows ld_out apart).
struct BandMlp {
  std::vector<MlpLayer> layers;
  std::int64_t band = 0;
  std::int64_t half = 0;
  float* out = nullptr;
};

// h: frames x bands x d. Runs every MLP over every frame.
void mask_estimators(std::span<const BandMlp> mlps, const float* h, std::int64_t frames, std::int64_t bands,
                     std::int64_t d, std::int64_t ld_out);

// RMS norm of every row of x (rows of d floats), in place.
void rms_norm_all(const RmsNormParams& params, float* x, std::int64_t rows, std::int64_t d);

}  // namespace ovri::quib::music::tessel::engine::cpu
