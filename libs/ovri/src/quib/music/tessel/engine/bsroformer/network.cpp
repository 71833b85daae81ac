// Building blocks of the network and its two ends: RMS norm, linear layers,
// the band split and the mask estimators.

#include <algorithm>
#include <map>

#include "quib/music/tessel/engine/bsroformer/modules.h"

namespace ovri::quib::music::tessel::engine::bsroformer {

std::string error_text(const std::exception& e) {
  // msg() holds the bare message, while what() of the same error can also carry the backtrace.
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) return c10_error->msg();
  return e.what();
}

at::Tensor rms_norm_forward(const RmsNorm& norm, const at::Tensor& x) {
  if (x.dim() < 1) throw TensorFailure("rms norm: input has rank 0");
  // The norm keeps its last axis at size 1 so that the division broadcasts over x. In float32 an
  // all-zero row is divided by the 1e-12 floor and stays zero instead of turning into NaN.
  const at::Tensor n = at::linalg_vector_norm(x, 2, {-1}, true).clamp_min_(1e-12);
  // The division allocates a new tensor, so the in-place scaling that follows leaves the caller's
  // x untouched.
  at::Tensor y = x / n;
  y.mul_(norm.scaled_gamma);
  return y;
}

at::Tensor linear_forward(const Linear& linear, const at::Tensor& x) {
  if (x.dim() == 3) {
    const auto a = x.size(0), n = x.size(1), i = x.size(2);
    // The first two axes are folded, [1, T, D] into [T, D], so the product runs on a plain matrix;
    // the result's own second axis gives the output width for unfolding.
    at::Tensor y = at::linear(x.contiguous().reshape({a * n, i}), linear.weight, linear.bias);
    return y.reshape({a, n, y.size(1)});
  }
  return at::linear(x.contiguous(), linear.weight, linear.bias);
}

// Bands lie side by side on the feature axis: widths 4, 4, 8 read columns 0-3, 4-7 and 8-15.
// Columns after the last band are ignored, but a band reaching past the input throws.
at::Tensor forward_band_split(const BandSplit& split, const at::Tensor& x) {
  if (x.dim() != 3) throw TensorFailure(fmt::format("band split: unexpected rank {}, expected 3", x.dim()));
  const std::size_t bands = std::min(split.input_widths.size(), split.to_features.size());
  std::vector<at::Tensor> outs;
  outs.reserve(bands);
  std::int64_t offset = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    const auto width = static_cast<std::int64_t>(split.input_widths[b]);
    if (offset + width > x.size(2)) {
      throw TensorFailure(
          fmt::format("band split: band {} reaches feature {} past the input's {}", b, offset + width, x.size(2)));
    }
    at::Tensor slice = x.narrow(2, offset, width);
    at::Tensor y = rms_norm_forward(split.to_features[b].norm, slice);
    outs.push_back(linear_forward(split.to_features[b].linear, y));
    offset += width;
  }
  return at::stack(outs, 2);
}

// Bands are keyed by output width and layer count, so widths 4, 4, 8 at equal depth give one group
// {0, 1} and leave band 2 alone. Hidden widths are not part of the key; stacking relies on them
// being equal, as load_mask_estimator makes them.
void build_mask_groups(MaskEstimator& estimator) {
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>> by_shape;
  for (std::size_t b = 0; b < estimator.bands.size(); ++b) {
    const auto& mlp = estimator.bands[b];
    by_shape[{mlp.out_width, mlp.layer_count}].push_back(b);
  }
  estimator.groups.clear();
  for (auto& [key, bands] : by_shape) {
    // A band without a partner gains nothing from batching; the per-band loop of
    // forward_mask_estimator runs it.
    if (bands.size() < 2) continue;
    MaskBandGroup group;
    group.bands = bands;
    group.out_width = key.first;
    for (std::size_t i = 0; i < key.second; ++i) {
      std::vector<at::Tensor> ws, bs;
      for (std::size_t b : bands) {
        // Batched products put the input on the left, [G, T, in] x [G, in, out], hence the
        // transpose; the bias gets a length-1 axis to broadcast over T.
        ws.push_back(estimator.bands[b].layers[i].weight.t());
        bs.push_back(estimator.bands[b].layers[i].bias.unsqueeze(0));
      }
      group.weights.push_back(at::stack(ws, 0).contiguous());
      group.biases.push_back(at::stack(bs, 0).contiguous());
    }
    // The per-band layers become views of the stacked tensors, so the weights
    // are held once.
    for (std::size_t g = 0; g < bands.size(); ++g) {
      auto& layers = estimator.bands[bands[g]].layers;
      for (std::size_t i = 0; i < layers.size(); ++i) {
        // Transposing back restores the [out, in] layout that linear_forward expects.
        layers[i].weight = group.weights[i].select(0, static_cast<std::int64_t>(g)).t();
        layers[i].bias = group.biases[i].select(0, static_cast<std::int64_t>(g)).squeeze(0);
      }
    }
    estimator.groups.push_back(std::move(group));
  }
}

namespace {

// The last axis must hold 2 * width channels: the first half are values, the second half their
// gates before the sigmoid.
at::Tensor gated(const at::Tensor& y, std::int64_t width) {
  return y.narrow(-1, 0, width) * at::sigmoid(y.narrow(-1, width, width));
}

}  // namespace

at::Tensor forward_mask_estimator(const MaskEstimator& estimator, const at::Tensor& h) {
  if (h.dim() != 4) throw TensorFailure(fmt::format("mask estimator: unexpected rank {}, expected 4", h.dim()));
  const std::size_t bands = estimator.bands.size();
  if (bands == 0) throw TensorFailure("mask estimator: no bands to concatenate");
  // Surplus bands in h are accepted and ignored; too few would make the selections below fail.
  if (static_cast<std::int64_t>(bands) > h.size(2)) {
    throw TensorFailure(fmt::format("mask estimator: {} bands, but h has {}", bands, h.size(2)));
  }
  std::vector<at::Tensor> outs(bands);

  // Bands of equal width run as one batched product per layer.
  std::vector<bool> done(bands, false);
  for (const auto& group : estimator.groups) {
    const auto index = at::tensor(std::vector<std::int64_t>(group.bands.begin(), group.bands.end()),
                                  at::TensorOptions().dtype(at::kLong).device(h.device()));
    // [1, T, K, D] -> [G, T, D]
    at::Tensor y = h.index_select(2, index).squeeze(0).transpose(0, 1).contiguous();
    const std::size_t layers = group.weights.size();
    for (std::size_t i = 0; i < layers; ++i) {
      // baddbmm returns bias + y x weight in a new tensor, which is why the tanh may then work in
      // place.
      y = at::baddbmm(group.biases[i], y, group.weights[i]);
      if (i + 1 < layers) y.tanh_();
    }
    y = gated(y, static_cast<std::int64_t>(group.out_width));  // [G, T, W]
    for (std::size_t g = 0; g < group.bands.size(); ++g) {
      // Results are stored by band index, so the final concatenation follows band order however
      // the bands were grouped.
      outs[group.bands[g]] = y.select(0, static_cast<std::int64_t>(g)).unsqueeze(0);
      done[group.bands[g]] = true;
    }
  }
  for (std::size_t b = 0; b < bands; ++b) {
    if (done[b]) continue;
    const auto& mlp = estimator.bands[b];
    at::Tensor y = h.select(2, static_cast<std::int64_t>(b));
    for (std::size_t i = 0; i < mlp.layers.size(); ++i) {
      y = linear_forward(mlp.layers[i], y);
      if (i + 1 < mlp.layer_count) y = at::tanh(y);
    }
    outs[b] = gated(y, static_cast<std::int64_t>(mlp.out_width));
  }
  if (bands == 1) return outs[0];
  return at::cat(outs, -1);
}

}  // namespace ovri::quib::music::tessel::engine::bsroformer
