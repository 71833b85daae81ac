#include "quib/music/tessel/lite/network.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "quib/music/tessel/engine/cpu/conv_ops.h"
#include "quib/music/tessel/engine/cpu/gemm.h"
#include "quib/music/tessel/engine/cpu/parallel.h"
#include "quib/music/tessel/engine/cpu/plane_ops.h"
#include "quib/music/tessel/engine/cpu/row_ops.h"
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

// The forward pass on the CPU kernels, for float32 on the CPU. Activations are
// planes (1, channels, T, F), each freed right after its last use: norms run
// in place where their input dies with them, residual sums accumulate into
// the products' outputs, convolutions unfold their input one small tile at a
// time, and the first convolution's output (needed again only at the end) is
// computed a second time instead of being held through the network.
namespace planar {

using engine::cpu::ConvShape;

// Planes of a megabyte or more take their pages straight from the system and
// give them back when freed, so the process holds the pass's live activations
// and no more: the allocator would keep every freed buffer (and the gaps
// between them) for the rest of the run.
at::Tensor new_planes(std::int64_t channels, std::int64_t h, std::int64_t w) {
  const auto options = at::TensorOptions().dtype(at::kFloat);
  const auto bytes = static_cast<std::size_t>(channels * h * w) * sizeof(float);
  if (bytes < (std::size_t{1} << 20)) return at::empty({1, channels, h, w}, options);
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw NetworkFailure(fmt::format("out of memory for {} MB of activations", bytes >> 20));
  // Huge pages where the system allows them: a fault per 2 MB instead of per 4 kB.
  ::madvise(pages, bytes, MADV_HUGEPAGE);
  return at::from_blob(
      pages, {1, channels, h, w}, [bytes](void* p) { ::munmap(p, bytes); }, options);
}

const at::Tensor& checked_weight(const TesselLiteModel& model, const std::string& name,
                                 std::initializer_list<std::int64_t> shape) {
  const auto& w = lookup_tessel_lite_weight(model, name);
  bool fits = w.device().is_cpu() && w.scalar_type() == at::kFloat && w.is_contiguous() &&
              w.dim() == static_cast<std::int64_t>(shape.size());
  std::int64_t axis = 0;
  for (const auto size : shape) {
    if (fits && size >= 0 && w.size(axis) != size) fits = false;
    ++axis;
  }
  if (!fits) {
    throw NetworkFailure(
        fmt::format("weight {} has shape [{}], which does not fit the activations", name, fmt::join(w.sizes(), ", ")));
  }
  return w;
}

// y = GELU of the instance norm of x with the named affine weight and bias (y may be x).
void norm_gelu_into(const TesselLiteModel& model, const at::Tensor& x, at::Tensor& y, const std::string& prefix) {
  const auto c = x.size(1);
  const auto& weight = checked_weight(model, prefix + ".weight", {c});
  const auto& bias = checked_weight(model, prefix + ".bias", {c});
  engine::cpu::instance_norm_planes(x.data_ptr<float>(), y.data_ptr<float>(), 1, c, x.size(2) * x.size(3),
                                    weight.data_ptr<float>(), bias.data_ptr<float>(), model.eps, /*gelu=*/true);
}

void norm_gelu_in_place(const TesselLiteModel& model, at::Tensor& x, const std::string& prefix) {
  norm_gelu_into(model, x, x, prefix);
}

at::Tensor norm_gelu_copy(const TesselLiteModel& model, const at::Tensor& x, const std::string& prefix) {
  at::Tensor y = new_planes(x.size(1), x.size(2), x.size(3));
  norm_gelu_into(model, x, y, prefix);
  return y;
}

// out = conv(x, weight) + beta * out over planes of x's size (kernel k, stride
// `stride`, padding `pad`); out is made when beta is 0 and `out` is empty.
void conv_into(const TesselLiteModel& model, const at::Tensor& x, const std::string& name, std::int64_t k,
               std::int64_t stride, std::int64_t pad, float beta, at::Tensor& out) {
  const auto c = x.size(1);
  const auto& w = checked_weight(model, name, {-1, c, k, k});
  const ConvShape shape = engine::cpu::conv_shape(c, x.size(2), x.size(3), w.size(0), k, k, stride, pad);
  if (!out.defined()) out = new_planes(shape.out_channels, shape.out_height(), shape.out_width());
  if (out.size(1) != shape.out_channels || out.size(2) != shape.out_height() || out.size(3) != shape.out_width()) {
    throw NetworkFailure(fmt::format("weight {} gives [{}, {}, {}] where [{}, {}, {}] is summed", name,
                                     shape.out_channels, shape.out_height(), shape.out_width(), out.size(1),
                                     out.size(2), out.size(3)));
  }
  engine::cpu::conv2d_planes(shape, x.data_ptr<float>(), w.data_ptr<float>(), beta, out.data_ptr<float>());
}

at::Tensor conv(const TesselLiteModel& model, const at::Tensor& x, const std::string& name, std::int64_t k,
                std::int64_t stride, std::int64_t pad) {
  at::Tensor out;
  conv_into(model, x, name, k, stride, pad, 0.0f, out);
  return out;
}

// out (+)= x times the transpose of the named weight along the last axis.
void linear_into(const TesselLiteModel& model, const at::Tensor& x, const std::string& name, float beta,
                 at::Tensor& out) {
  const auto& w = checked_weight(model, name, {-1, x.size(3)});
  if (!out.defined()) out = new_planes(x.size(1), x.size(2), w.size(0));
  if (out.size(1) != x.size(1) || out.size(2) != x.size(2) || out.size(3) != w.size(0)) {
    throw NetworkFailure(fmt::format("weight {} does not fit the planes it is summed into", name));
  }
  engine::cpu::gemm(x.size(1) * x.size(2), w.size(0), w.size(1), 1.0f, x.data_ptr<float>(), w.size(1),
                    w.data_ptr<float>(), w.size(1), true, beta, out.data_ptr<float>(), w.size(0));
}

// A block's TDF and second TFC layer on the first TFC layer's output y, summed
// onto the shortcut s: the block's output.
at::Tensor finish_block(const TesselLiteModel& model, at::Tensor y, at::Tensor s, const std::string& p) {
  const std::string d = p + ".tdf";
  at::Tensor t = norm_gelu_copy(model, y, d + ".0");
  at::Tensor u;
  linear_into(model, t, d + ".2.weight", 0.0f, u);
  t.reset();
  norm_gelu_in_place(model, u, d + ".3");
  linear_into(model, u, d + ".5.weight", 1.0f, y);  // y + tdf(y)
  u.reset();
  norm_gelu_in_place(model, y, p + ".tfc2.0");
  conv_into(model, y, p + ".tfc2.2.weight", 3, 1, 1, 1.0f, s);  // tfc2 + shortcut
  return s;
}

// The TFC-TDF blocks of one level from block `first` on; takes the activations over.
at::Tensor blocks(const TesselLiteModel& model, at::Tensor x, const std::string& prefix, std::size_t first = 0) {
  for (std::size_t j = first; j < model.num_blocks_per_scale; ++j) {
    const std::string p = fmt::format("{}.blocks.{}", prefix, j);
    at::Tensor s = conv(model, x, p + ".shortcut.weight", 1, 1, 0);
    norm_gelu_in_place(model, x, p + ".tfc1.0");
    at::Tensor y = conv(model, x, p + ".tfc1.2.weight", 3, 1, 1);
    x.reset();
    x = finish_block(model, std::move(y), std::move(s), p);
  }
  return x;
}

// A decoder level's first block, on the upscaled planes followed by the skip's
// (taken over, never joined into one tensor). The first TFC layer reads both
// through their norms without changing them; then the shortcut is written over
// the upscaled planes tile by tile, so no more than three level-sized
// activations live at once.
at::Tensor first_block_over_pair(const TesselLiteModel& model, at::Tensor up, at::Tensor skip,
                                 const std::string& prefix) {
  const std::string p = prefix + ".blocks.0";
  const auto ca = up.size(1), cb = skip.size(1), h = up.size(2), w = up.size(3), positions = h * w;
  if (skip.size(2) != h || skip.size(3) != w) throw NetworkFailure("encoder/decoder scale mismatch");
  const auto& norm_w = checked_weight(model, p + ".tfc1.0.weight", {ca + cb});
  const auto& norm_b = checked_weight(model, p + ".tfc1.0.bias", {ca + cb});
  std::vector<float> scale(static_cast<std::size_t>(ca + cb)), shift(scale.size());
  engine::cpu::instance_norm_affine(up.data_ptr<float>(), 1, ca, positions, norm_w.data_ptr<float>(),
                                    norm_b.data_ptr<float>(), model.eps, scale.data(), shift.data());
  engine::cpu::instance_norm_affine(skip.data_ptr<float>(), 1, cb, positions, norm_w.data_ptr<float>() + ca,
                                    norm_b.data_ptr<float>() + ca, model.eps, scale.data() + ca, shift.data() + ca);
  const auto& w1 = checked_weight(model, p + ".tfc1.2.weight", {-1, ca + cb, 3, 3});
  at::Tensor y = new_planes(w1.size(0), h, w);
  const auto tfc1 = [&](const at::Tensor& x, std::int64_t c0, float beta) {
    const engine::cpu::ChannelGelu pre{.scale = scale.data() + c0, .shift = shift.data() + c0};
    const ConvShape shape = engine::cpu::conv_shape(x.size(1), h, w, w1.size(0), 3, 3, 1, 1);
    engine::cpu::conv2d_planes(shape, x.data_ptr<float>(), w1.data_ptr<float>() + c0 * 9, beta, y.data_ptr<float>(),
                               &pre, (ca + cb) * 9);
  };
  tfc1(up, 0, 0.0f);
  tfc1(skip, ca, 1.0f);
  const auto& ws = checked_weight(model, p + ".shortcut.weight", {-1, ca + cb, 1, 1});
  const auto cs = ws.size(0);
  at::Tensor s;
  if (cs <= ca) {
    engine::cpu::pointwise_conv_over(up.data_ptr<float>(), ca, skip.data_ptr<float>(), cb, positions,
                                     ws.data_ptr<float>(), cs);
    s = cs == ca ? std::move(up) : up.narrow(1, 0, cs);
  } else {
    s = new_planes(cs, h, w);
    engine::cpu::gemm(cs, positions, ca, 1.0f, ws.data_ptr<float>(), ca + cb, up.data_ptr<float>(), positions, false,
                      0.0f, s.data_ptr<float>(), positions);
    engine::cpu::gemm(cs, positions, cb, 1.0f, ws.data_ptr<float>() + ca, ca + cb, skip.data_ptr<float>(), positions,
                      false, 1.0f, s.data_ptr<float>(), positions);
  }
  up.reset();
  skip.reset();
  return finish_block(model, std::move(y), std::move(s), p);
}

at::Tensor downscale(const TesselLiteModel& model, const at::Tensor& x, const std::string& prefix) {
  at::Tensor y = norm_gelu_copy(model, x, prefix + ".conv.0");
  return conv(model, y, prefix + ".conv.2.weight", static_cast<std::int64_t>(model.scale[0]),
              static_cast<std::int64_t>(model.scale[0]), 0);
}

// Upscales x (taken over) to the planes of `skip`'s size.
at::Tensor upscale(const TesselLiteModel& model, at::Tensor x, const at::Tensor& skip, const std::string& prefix) {
  norm_gelu_in_place(model, x, prefix + ".conv.0");
  const auto k = static_cast<std::int64_t>(model.scale[0]);
  const auto& w = checked_weight(model, prefix + ".conv.2.weight", {x.size(1), -1, k, k});
  const ConvShape shape = engine::cpu::conv_shape(x.size(1), x.size(2), x.size(3), w.size(1), k, k);
  if (skip.size(2) != shape.height * k || skip.size(3) != shape.width * k) {
    throw NetworkFailure("encoder/decoder scale mismatch");
  }
  at::Tensor out = new_planes(shape.out_channels, skip.size(2), skip.size(3));
  engine::cpu::conv_transpose2d_planes(shape, x.data_ptr<float>(), w.data_ptr<float>(), out.data_ptr<float>());
  return out;
}

bool fits(const TesselLiteModel& model, const at::Tensor& input) {
  return input.device().is_cpu() && input.scalar_type() == at::kFloat && input.dim() == 4 &&
         model.scale[0] == model.scale[1] && model.scale[0] > 0;
}

// (1, 4 K, F / K, T) sub-band planes -> (1, channels, F / K, T) output of the network.
at::Tensor forward(const TesselLiteModel& model, const at::Tensor& mix, const CancelFlag& cancel) {
  // The allocator's free pages would only add to the pass's own (see new_planes).
  engine::cpu::release_free_memory();
  // The network runs on (T, F) planes: the mix turned once, kept for the end.
  const at::Tensor mix_t = mix.transpose(-1, -2).contiguous();
  const auto first_conv = [&] { return conv(model, mix_t, "first_conv.weight", 1, 1, 0); };
  at::Tensor x = first_conv();

  std::vector<at::Tensor> skips;
  for (std::size_t i = 0; i < model.num_scales; ++i) {
    throw_if_cancelled(cancel);
    x = blocks(model, std::move(x), fmt::format("encoder_blocks.{}.tfc_tdf", i));
    skips.push_back(x);
    x = downscale(model, x, fmt::format("encoder_blocks.{}.downscale", i));
  }
  throw_if_cancelled(cancel);
  x = blocks(model, std::move(x), "bottleneck_block");
  for (std::size_t i = 0; i < model.num_scales; ++i) {
    throw_if_cancelled(cancel);
    if (skips.empty()) throw NetworkFailure("encoder/decoder scale mismatch");
    at::Tensor skip = std::move(skips.back());
    skips.pop_back();
    at::Tensor up = upscale(model, std::move(x), skip, fmt::format("decoder_blocks.{}.upscale", i));
    const std::string level = fmt::format("decoder_blocks.{}.tfc_tdf", i);
    if (model.num_blocks_per_scale == 0) throw NetworkFailure("a decoder level without blocks");
    x = first_block_over_pair(model, std::move(up), std::move(skip), level);
    x = blocks(model, std::move(x), level, 1);
  }

  {
    const at::Tensor first = first_conv();
    if (!first.sizes().equals(x.sizes())) throw NetworkFailure("decoder output does not match the first convolution");
    x.mul_(first);
  }
  // final_conv.0 over the mix's planes followed by x's: two products into one output.
  const auto m = mix_t.size(1), c = x.size(1), h = x.size(2), w = x.size(3), positions = h * w;
  const auto& w0 = checked_weight(model, "final_conv.0.weight", {-1, m + c, 1, 1});
  const auto hidden = w0.size(0);
  at::Tensor y = new_planes(hidden, h, w);
  engine::cpu::gemm(hidden, positions, m, 1.0f, w0.data_ptr<float>(), m + c, mix_t.data_ptr<float>(), positions, false,
                    0.0f, y.data_ptr<float>(), positions);
  engine::cpu::gemm(hidden, positions, c, 1.0f, w0.data_ptr<float>() + m, m + c, x.data_ptr<float>(), positions, false,
                    1.0f, y.data_ptr<float>(), positions);
  x.reset();
  float* rows = y.data_ptr<float>();
  engine::cpu::parallel_for(
      hidden,
      [&](std::int64_t r, int) { engine::cpu::bias_gelu_rows(rows + r * positions, positions, 1, positions, nullptr); },
      positions);
  at::Tensor out = conv(model, y, "final_conv.2.weight", 1, 1, 0);
  y.reset();
  return out.transpose(-1, -2).contiguous();
}

}  // namespace planar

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

namespace {

// The forward pass on libtorch's operations (other devices and layouts), from
// the sub-band planes to the final convolution's output.
at::Tensor generic_forward(const TesselLiteModel& model, const at::Tensor& mix, const CancelFlag& cancel) {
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

  return x;
}

}  // namespace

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
  at::Tensor x;
  if (b == 1 && planar::fits(model, mix)) {
    x = planar::forward(model, mix, cancel);
  } else {
    x = generic_forward(model, mix, cancel);
  }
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
