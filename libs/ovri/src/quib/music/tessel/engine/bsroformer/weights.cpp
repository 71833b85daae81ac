/*
 * Builds the engine's modules from a parsed weight file. build_engine walks the configuration and
 * hands each loader a WeightSource scoped to its part of the name tree; the loaders work out the
 * expected shapes and fetch tensors through get, which checks, converts and copies them. A missing
 * or mismatched tensor throws TensorFailure and ends the build, so no partly filled engine is
 * returned.
 */
#include "quib/music/tessel/engine/bsroformer/weights.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdint>

#include "quib/music/tessel/engine/torch_dtype.h"

namespace ovri::quib::music::tessel::engine::bsroformer {
namespace {

std::int64_t i64(std::size_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

// Only a pointer to the file is kept, so the file must outlive this source and every scope made
// from it.
WeightSource::WeightSource(const SafetensorsFile& file, at::Device device, at::ScalarType dtype, CopiedFn after_copy)
    : file_(&file), device_(device), dtype_(dtype), after_copy_(std::move(after_copy)) {}

// Scopes are independent copies that share the file and the callback. Scoping "layers.0.1" by
// "layers.2.0" gives the prefix "layers.0.1.layers.2.0".
WeightSource WeightSource::scope(const std::string& segment) const {
  WeightSource inner = *this;
  inner.prefix_ = prefix_.empty() ? segment : prefix_ + "." + segment;
  return inner;
}

at::Tensor WeightSource::get(const std::string& name, const std::vector<std::int64_t>& shape) const {
  const std::string full = prefix_.empty() ? name : prefix_ + "." + name;
  auto view = file_->tensor(full);
  if (!view) throw TensorFailure(fmt::format("cannot find tensor {}", full));
  std::vector<std::int64_t> stored(view->shape.begin(), view->shape.end());
  // The match is exact, including rank: a stored [1, 384] is refused where [384] is expected.
  if (stored != shape) {
    throw TensorFailure(fmt::format("unexpected shape for {}: expected [{}], got [{}]", full, fmt::join(shape, ", "),
                                    fmt::join(stored, ", ")));
  }
  const auto type = torch_type(view->dtype);
  if (!type) throw TensorFailure(fmt::format("unsupported dtype {} for {}", dtype_name(view->dtype), full));

  // The file's bytes, viewed in place for the copy: the source lives for the
  // whole load, the engine owns every tensor it keeps.
  void* data = const_cast<std::byte*>(view->data.data());
  const auto element = static_cast<std::size_t>(c10::elementSize(*type));
  // A tensor in the file may start at any byte, but typed reads need an address divisible by the
  // element size. Misaligned data goes through memcpy into a fresh tensor instead.
  const bool aligned = reinterpret_cast<std::uintptr_t>(data) % element == 0;
  at::Tensor raw;
  if (aligned && !view->data.empty()) {
    raw = at::from_blob(data, stored, at::TensorOptions().dtype(*type));
  } else {
    raw = at::empty(stored, at::TensorOptions().dtype(*type));
    if (!view->data.empty()) std::memcpy(raw.data_ptr(), view->data.data(), view->data.size());
  }
  // The forced copy matters when device and type already match: without it the result would still
  // point into the file's bytes. The blocking transfer finishes before after_copy_ is told about
  // those bytes, since the callback may drop them.
  at::Tensor out = raw.to(device_, dtype_, /*non_blocking=*/false, /*copy=*/true);
  if (after_copy_) after_copy_(view->data);
  return out;
}

namespace {

RmsNorm load_rms_norm(const WeightSource& source, std::size_t width) {
  RmsNorm norm;
  norm.gamma = source.get("gamma", {i64(width)});
  norm.scale = std::sqrt(static_cast<double>(width));
  norm.scaled_gamma = norm.gamma * norm.scale;
  return norm;
}

Linear load_linear(const WeightSource& source, std::size_t in, std::size_t out, bool bias) {
  Linear linear;
  linear.weight = source.get("weight", {i64(out), i64(in)});
  // Without a bias the tensor stays undefined, which at::linear treats as no bias.
  if (bias) linear.bias = source.get("bias", {i64(out)});
  return linear;
}

BandSplit load_band_split(const WeightSource& source, const std::vector<std::size_t>& widths, std::size_t dim) {
  BandSplit split;
  split.input_widths = widths;
  for (std::size_t b = 0; b < widths.size(); ++b) {
    const WeightSource band = source.scope(fmt::format("to_features.{}", b));
    BandFeatureLayer layer;
    layer.norm = load_rms_norm(band.scope("0"), widths[b]);
    layer.linear = load_linear(band.scope("1"), widths[b], dim, true);
    split.to_features.push_back(std::move(layer));
  }
  return split;
}

TransformerBlock load_transformer_block(const WeightSource& source, std::size_t j, const BsRoformerConfig& c) {
  TransformerBlock block;
  const std::size_t inner = c.heads * c.dim_head;
  const WeightSource attn = source.scope(fmt::format("layers.{}.0", j));
  auto& a = block.attention;
  a.norm = load_rms_norm(attn.scope("norm"), c.dim);
  // One projection yields queries, keys and values together: 8 heads of 64 make inner 512 and an
  // output of 1536.
  a.to_qkv = load_linear(attn.scope("to_qkv"), c.dim, 3 * inner, false);
  a.to_gates = load_linear(attn.scope("to_gates"), c.dim, c.heads, true);
  a.to_out = load_linear(attn.scope("to_out.0"), inner, c.dim, false);
  // Rotary embedding turns channels in pairs, so there is one frequency for every two channels of
  // a head.
  a.rotary_freqs = attn.scope("rotary_embed").get("freqs", {i64(c.dim_head / 2)});
  a.heads = c.heads;
  a.dim_head = c.dim_head;
  a.scale = std::pow(static_cast<double>(c.dim_head), -0.5);

  const WeightSource ff = source.scope(fmt::format("layers.{}.1", j));
  auto& f = block.feed_forward;
  f.norm = load_rms_norm(ff.scope("net.0"), c.dim);
  f.linear_in = load_linear(ff.scope("net.1"), c.dim, c.dim * c.ff_mult, true);
  // The segment numbers are names in the file and need not be consecutive; only these entries are
  // read.
  f.linear_out = load_linear(ff.scope("net.4"), c.dim * c.ff_mult, c.dim, true);
  return block;
}

Transformer build_transformer(const WeightSource& source, std::size_t blocks, const BsRoformerConfig& c) {
  Transformer t;
  for (std::size_t j = 0; j < blocks; ++j) t.push_back(load_transformer_block(source, j, c));
  return t;
}

MaskEstimator load_mask_estimator(const WeightSource& source, const std::vector<std::size_t>& widths,
                                  const BsRoformerConfig& c) {
  MaskEstimator estimator;
  for (std::size_t b = 0; b < widths.size(); ++b) {
    const WeightSource band = source.scope(fmt::format("to_freqs.{}", b));
    // Layer widths run from the model width through mask_depth - 1 hidden layers to twice the band
    // width. With dim 384, depth 2, expansion 4 and band width 8 they are 384, 1536, 16, giving
    // layers "0.0" and "0.2".
    std::vector<std::size_t> dims{c.dim};
    for (std::size_t i = 1; i < c.mask_depth; ++i) dims.push_back(c.dim * c.mask_expansion);
    dims.push_back(2 * widths[b]);
    BandMaskMlp mlp;
    for (std::size_t i = 0; i + 1 < dims.size(); ++i) {
      mlp.layers.push_back(load_linear(band.scope(fmt::format("0.{}", 2 * i)), dims[i], dims[i + 1], true));
    }
    // Half of the last layer's output, because gating consumes the other half.
    mlp.out_width = widths[b];
    mlp.layer_count = mlp.layers.size();
    estimator.bands.push_back(std::move(mlp));
  }
  // Grouping comes after all bands are loaded, since it stacks their tensors and replaces them
  // with views.
  build_mask_groups(estimator);
  return estimator;
}

}  // namespace

std::unique_ptr<BsRoformerEngine::Impl> build_engine(const WeightSource& source, const BsRoformerConfig& config,
                                                     at::Device device, at::ScalarType dtype) {
  auto impl = std::make_unique<BsRoformerEngine::Impl>();
  impl->device = device;
  impl->dtype = dtype;
  // The same widths size the band split and every mask estimator, so each stem's mask has as many
  // features as the input.
  const auto widths = band_input_widths(config);
  impl->band_split = load_band_split(source.scope("band_split"), widths, config.dim);
  for (std::size_t k = 0; k < config.depth; ++k) {
    LayerPair pair;
    pair.time_transformer = build_transformer(source.scope(fmt::format("layers.{}.0", k)), config.time_depth, config);
    pair.freq_transformer = build_transformer(source.scope(fmt::format("layers.{}.1", k)), config.freq_depth, config);
    impl->layers.push_back(std::move(pair));
  }
  impl->final_norm = load_rms_norm(source.scope("final_norm"), config.dim);
  for (std::size_t s = 0; s < config.num_stems; ++s) {
    impl->mask_estimators.push_back(
        load_mask_estimator(source.scope(fmt::format("mask_estimators.{}", s)), widths, config));
  }
  impl->config = config;
  impl->stft = StftSettings{
      .n_fft = config.n_fft, .hop = config.hop_length, .win = config.win_length, .center = true, .normalized = false};
  return impl;
}

}  // namespace ovri::quib::music::tessel::engine::bsroformer
