#pragma once
// The engine's modules on the tensor library, and their forwards. Private to
// the engine: the tensor types stay out of the public headers.

#include <ATen/ATen.h>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovri/quib/music/tessel/engine/bsroformer/config.h"
#include "ovri/quib/music/tessel/engine/bsroformer/engine.h"
#include "ovri/quib/music/tessel/engine/stft.h"

namespace ovri::quib::music::tessel::engine::bsroformer {

// x / max(||x||, 1e-12) * sqrt(d) * gamma over the last axis.
struct RmsNorm {
  at::Tensor gamma;         // [d]
  double scale = 1.0;       // sqrt(d)
  at::Tensor scaled_gamma;  // gamma * scale, folded once at load
};

struct Linear {
  at::Tensor weight;  // [out, in]
  at::Tensor bias;    // [out], or undefined
};

struct BandFeatureLayer {
  RmsNorm norm;
  Linear linear;
};

struct BandSplit {
  std::vector<std::size_t> input_widths;
  std::vector<BandFeatureLayer> to_features;
};

struct BandMaskMlp {
  std::vector<Linear> layers;
  std::size_t out_width = 0;
  std::size_t layer_count = 0;
};

// Bands of one mask estimator that share a width, with their layers stacked so
// that one batched product serves them all.
struct MaskBandGroup {
  std::vector<std::size_t> bands;   // band indices, ascending
  std::vector<at::Tensor> weights;  // per layer: [G, in, out] (transposed for bmm)
  std::vector<at::Tensor> biases;   // per layer: [G, 1, out]
  std::size_t out_width = 0;
};

struct MaskEstimator {
  std::vector<BandMaskMlp> bands;
  std::vector<MaskBandGroup> groups;  // built at load from `bands`
};

struct AttentionBlock {
  RmsNorm norm;
  Linear to_qkv;            // D -> 3 * H * Dh, no bias
  Linear to_gates;          // D -> H
  Linear to_out;            // H * Dh -> D, no bias
  at::Tensor rotary_freqs;  // [Dh / 2]
  std::size_t heads = 0;
  std::size_t dim_head = 0;
  double scale = 1.0;  // dim_head ^ -0.5
};

struct FeedForwardBlock {
  RmsNorm norm;
  Linear linear_in;
  Linear linear_out;
};

struct TransformerBlock {
  AttentionBlock attention;
  FeedForwardBlock feed_forward;
};

using Transformer = std::vector<TransformerBlock>;

struct LayerPair {
  Transformer time_transformer;
  Transformer freq_transformer;
};

struct BsRoformerEngine::Impl {
  at::Device device = at::Device(at::kCPU);
  at::ScalarType dtype = at::kFloat;
  BandSplit band_split;
  std::vector<LayerPair> layers;
  RmsNorm final_norm;
  std::vector<MaskEstimator> mask_estimators;
  BsRoformerConfig config;
  StftSettings stft;
};

// A failure raised inside a forward or a load; the border turns it into a
// SeparationError.
struct TensorFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The message of an exception, without the tensor library's backtrace.
std::string error_text(const std::exception& e);

at::Tensor rms_norm_forward(const RmsNorm& norm, const at::Tensor& x);
at::Tensor linear_forward(const Linear& linear, const at::Tensor& x);
// [1, T, F] -> [1, T, K, D]
at::Tensor forward_band_split(const BandSplit& split, const at::Tensor& x);
// [1, T, K, D] -> [1, T, F]
at::Tensor forward_mask_estimator(const MaskEstimator& estimator, const at::Tensor& h);
// Groups equal-width bands for the batched mask forward.
void build_mask_groups(MaskEstimator& estimator);

// Running statistics of the two one-time attention diagnostics, summed across
// the slices of the first block's batch.
struct GateStats {
  float min = std::numeric_limits<float>::max();
  float max = -std::numeric_limits<float>::max();
  double sum = 0;
  std::int64_t count = 0;
  bool failed = false;
};
struct ResidualStats {
  double h_sq = 0, a_sq = 0, dot = 0;
  std::int64_t count = 0;
  bool failed = false;
};
// Which of the one-time diagnostics this call emits: each is claimed by the
// first call in the process that reaches it while the attention target's info
// events are on.
struct AttentionDiagnostics {
  bool gate = false;
  bool residual = false;
};
AttentionDiagnostics claim_attention_diagnostics();
void log_gate_stats(const GateStats& s);
void log_residual_stats(const ResidualStats& s);

// (B, N, D) -> (B, N, D): every block in order; an empty list returns x.
at::Tensor run_transformer_block(const Transformer& blocks, const at::Tensor& x);
// (B, H, N, Dh) -> same shape: rotary embedding on interleaved channel pairs.
at::Tensor apply_rotary_embedding(const at::Tensor& freqs, const at::Tensor& x);

}  // namespace ovri::quib::music::tessel::engine::bsroformer
