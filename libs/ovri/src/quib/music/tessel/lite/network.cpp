#include "quib/music/tessel/lite/network.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "quib/music/tessel/engine/cpu/gemm.h"
#include "quib/music/tessel/engine/cpu/plane_ops.h"
#include "quib/music/tessel/engine/cpu/threads.h"
#include "quib/music/tessel/weight_map_impl.h"

namespace ovri::quib::music::tessel::lite {

namespace {

// Instance normalisation with the named weight and bias, then GELU: one pass
// over each plane on the CPU kernels, else libtorch's two operations.
at::Tensor norm_gelu(const TesselLiteModel& model, const at::Tensor& x, const std::string& prefix) {
  const auto& weight = lookup_tessel_lite_weight(model, prefix + ".weight");
  const auto& bias = lookup_tessel_lite_weight(model, prefix + ".bias");
  const auto fits = [&](const at::Tensor& t) {
    return t.device().is_cpu() && t.scalar_type() == at::kFloat && t.is_contiguous() && t.dim() == 1 && x.dim() == 4 &&
           t.size(0) == x.size(1);
  };
  if (x.device().is_cpu() && x.scalar_type() == at::kFloat && fits(weight) && fits(bias) && x.numel() > 0) {
    const at::Tensor in = x.contiguous();
    at::Tensor out = at::empty_like(in);
    engine::cpu::instance_norm_planes(in.data_ptr<float>(), out.data_ptr<float>(), in.size(0), in.size(1),
                                      in.size(2) * in.size(3), weight.data_ptr<float>(), bias.data_ptr<float>(),
                                      model.eps, /*gelu=*/true);
    return out;
  }
  return at::gelu(at::instance_norm(x, weight, bias, /*running_mean=*/{}, /*running_var=*/{},
                                    /*use_input_stats=*/true, /*momentum=*/0.0, model.eps, /*cudnn_enabled=*/false));
}

at::Tensor conv(const at::Tensor& x, const at::Tensor& weight, at::IntArrayRef stride, at::IntArrayRef padding) {
  return at::conv2d(x, weight, /*bias=*/{}, stride, padding);
}

std::vector<std::int64_t> scale_stride(const TesselLiteModel& model) {
  return {static_cast<std::int64_t>(model.scale[0]), static_cast<std::int64_t>(model.scale[1])};
}

at::Tensor downscale(const TesselLiteModel& model, const at::Tensor& x, const std::string& prefix) {
  auto y = norm_gelu(model, x, prefix + ".conv.0");
  return conv(y, lookup_tessel_lite_weight(model, prefix + ".conv.2.weight"), scale_stride(model), {0, 0});
}

at::Tensor upscale(const TesselLiteModel& model, const at::Tensor& x, const std::string& prefix) {
  auto y = norm_gelu(model, x, prefix + ".conv.0");
  return at::conv_transpose2d(y, lookup_tessel_lite_weight(model, prefix + ".conv.2.weight"), /*bias=*/{},
                              scale_stride(model), /*padding=*/{0, 0}, /*output_padding=*/{0, 0});
}

// x times the transpose of `weight` (a linear map on the last axis, no bias):
// on the CPU through the compute threads' matrix product, else libtorch's.
at::Tensor linear_last_axis(const at::Tensor& x, const at::Tensor& weight) {
  const bool cpu_float = x.device().is_cpu() && weight.device().is_cpu() && x.scalar_type() == at::kFloat &&
                         weight.scalar_type() == at::kFloat && weight.dim() == 2 && weight.is_contiguous() &&
                         x.dim() >= 1 && x.size(-1) == weight.size(1);
  if (!cpu_float) return at::matmul(x, weight.t());
  const at::Tensor in = x.contiguous();
  const std::int64_t k = weight.size(1), n = weight.size(0), m = in.numel() / std::max<std::int64_t>(k, 1);
  std::vector<std::int64_t> shape(in.sizes().begin(), in.sizes().end());
  shape.back() = n;
  at::Tensor out = at::empty(shape, in.options());
  engine::cpu::gemm(m, n, k, 1.0f, in.data_ptr<float>(), k, weight.data_ptr<float>(), k, true, 0.0f,
                    out.data_ptr<float>(), n);
  return out;
}

}  // namespace

const at::Tensor& lookup_tessel_lite_weight(const TesselLiteModel& model, const std::string& name) {
  return lookup_weight(model.weights, name, kLogTarget);
}

at::Tensor forward_tfc_layer(const TesselLiteModel& model, const at::Tensor& input, const std::string& prefix) {
  auto y = norm_gelu(model, input, prefix + ".0");
  return conv(y, lookup_tessel_lite_weight(model, prefix + ".2.weight"), {1, 1}, {1, 1});
}

at::Tensor forward_tfc_tdf_blocks(const TesselLiteModel& model, const at::Tensor& input, const std::string& prefix) {
  at::Tensor x = input;
  for (std::size_t j = 0; j < model.num_blocks_per_scale; ++j) {
    const std::string p = fmt::format("{}.blocks.{}", prefix, j);
    at::Tensor s = conv(x, lookup_tessel_lite_weight(model, p + ".shortcut.weight"), {1, 1}, {0, 0});
    at::Tensor y = forward_tfc_layer(model, x, p + ".tfc1");
    const std::string d = p + ".tdf";
    at::Tensor t = norm_gelu(model, y, d + ".0");
    t = linear_last_axis(t, lookup_tessel_lite_weight(model, d + ".2.weight"));
    t = norm_gelu(model, t, d + ".3");
    t = linear_last_axis(t, lookup_tessel_lite_weight(model, d + ".5.weight"));
    at::Tensor z = y + t;
    x = forward_tfc_layer(model, z, p + ".tfc2") + s;
  }
  return x;
}

at::Tensor tessel_lite_forward(const TesselLiteModel& model, const at::Tensor& input, const CancelFlag& cancel) {
  engine::cpu::use_compute_threads();
  const auto b = input.size(0);
  const auto c = input.size(1);
  const auto f = input.size(2);
  const auto t = input.size(3);
  const auto k = static_cast<std::int64_t>(model.num_subbands);
  if (k == 0 || f % k != 0) throw NetworkFailure(fmt::format("F={} not divisible by K={}", f, k));

  // Fold sub-bands into channels.
  at::Tensor mix = input.reshape({b, c, k, f / k, t}).reshape({b, c * k, f / k, t});
  at::Tensor first = conv(mix, lookup_tessel_lite_weight(model, "first_conv.weight"), {1, 1}, {0, 0});
  at::Tensor x = first.transpose(-1, -2).contiguous();

  std::vector<at::Tensor> skips;
  for (std::size_t i = 0; i < model.num_scales; ++i) {
    throw_if_cancelled(cancel);
    x = forward_tfc_tdf_blocks(model, x, fmt::format("encoder_blocks.{}.tfc_tdf", i));
    skips.push_back(x);
    x = downscale(model, x, fmt::format("encoder_blocks.{}.downscale", i));
  }
  throw_if_cancelled(cancel);
  x = forward_tfc_tdf_blocks(model, x, "bottleneck_block");
  for (std::size_t i = 0; i < model.num_scales; ++i) {
    throw_if_cancelled(cancel);
    x = upscale(model, x, fmt::format("decoder_blocks.{}.upscale", i));
    if (skips.empty()) throw NetworkFailure("encoder/decoder scale mismatch");
    at::Tensor skip = std::move(skips.back());
    skips.pop_back();
    x = at::cat({x, skip}, 1);
    skip.reset();
    x = forward_tfc_tdf_blocks(model, x, fmt::format("decoder_blocks.{}.tfc_tdf", i));
  }

  x = x.transpose(-1, -2).contiguous();
  x = x * first;
  first.reset();
  x = at::cat({mix, x}, 1);
  x = conv(x, lookup_tessel_lite_weight(model, "final_conv.0.weight"), {1, 1}, {0, 0});
  x = at::gelu(x);
  x = conv(x, lookup_tessel_lite_weight(model, "final_conv.2.weight"), {1, 1}, {0, 0});

  const auto c_out = x.size(1);
  if (c_out % k != 0) throw NetworkFailure(fmt::format("C={} not divisible by K={}", c_out, k));
  x = x.reshape({b, c_out / k, k, f / k, t}).reshape({b, c_out / k, f, t});
  const auto channels = c_out / k;
  const auto n = static_cast<std::int64_t>(model.num_instruments);
  if (n == 0 || channels % n != 0) {
    throw NetworkFailure(
        fmt::format("final channel count {} not divisible by num_instruments {}", channels, model.num_instruments));
  }
  return x.reshape({b, n, channels / n, f, t});
}

}  // namespace ovri::quib::music::tessel::lite
