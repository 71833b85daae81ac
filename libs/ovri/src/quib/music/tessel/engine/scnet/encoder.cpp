/*
 * Splits the frequency axis into three bands, shrinks each along frequency with its own
 * convolution, refines it along time and joins the bands again. encoder_layer_forward drives the
 * steps: band_borders places the cuts, downsample_band pads by band_padding and convolves,
 * band_conv_module_forward applies the residual layers, and the global convolution runs on the
 * joined result. The band widths before and the sizes after down-sampling go out with the skip
 * tensor, because the decoder needs both to reverse the split.
 */
#include "quib/music/tessel/engine/scnet/encoder.h"

#include <cmath>

namespace ovri::quib::music::tessel::engine::scnet {

std::array<std::int64_t, 2> band_borders(std::int64_t frequency_bins, float r0, float r1) {
  // With F = 10 and shares of 0.25 each, 2.5 rounds up to 3 and 5 stays 5, so the bands hold 3, 2
  // and 5 bins.
  const float f = static_cast<float>(frequency_bins);
  const float first = r0 * f;
  const float both = r0 + r1;
  const float second = both * f;
  return {static_cast<std::int64_t>(std::ceil(first)), static_cast<std::int64_t>(std::ceil(second))};
}

std::array<std::int64_t, 2> band_padding(std::size_t size, std::size_t stride, std::size_t kernel) {
  // The outer remainder turns a full stride into 0: with stride 4, size 8 needs no padding, while
  // size 9 needs 3, split 1 before and 2 after.
  const std::size_t pad = stride == 1 ? kernel - 1 : (stride - size % stride) % stride;
  const auto before = static_cast<std::int64_t>(pad / 2);
  return {before, static_cast<std::int64_t>(pad) - before};
}

at::Tensor glu_channels(const at::Tensor& y) {
  const std::int64_t h = y.size(1) / 2;
  return y.narrow(1, 0, h) * at::sigmoid(y.narrow(1, h, h));
}

at::Tensor band_conv_module_forward(const std::vector<ScnetConvLayer>& module, const at::Tensor& band) {
  const std::int64_t B = band.size(0), C = band.size(1), f = band.size(2), T = band.size(3);
  // Each frequency bin becomes its own batch row, so the convolutions run over time only.
  at::Tensor x = band.permute({0, 2, 1, 3}).reshape({B * f, C, T});
  for (const ScnetConvLayer& layer : module) {
    at::Tensor y = layer.conv_in.forward(layer.pre_norm.forward(x));
    y = glu_channels(y);
    y = layer.mid_norm.forward(layer.conv_mid.forward(y));
    y = y * at::sigmoid(y);
    x = x + layer.conv_out.forward(y);
  }
  return at::gelu(x.reshape({B, f, C, T}).permute({0, 2, 1, 3}));
}

at::Tensor downsample_band(const ScnetEncoderLayer& layer, std::size_t i, const at::Tensor& input) {
  const std::size_t stride = layer.band_strides[i];
  const auto [before, after] = band_padding(static_cast<std::size_t>(input.size(2)), stride, layer.band_kernels[i]);
  // constant_pad_nd counts from the last axis, so the first pair leaves time alone.
  const at::Tensor band = before + after > 0 ? at::constant_pad_nd(input, {0, 0, before, after}) : input;

  const std::int64_t B = band.size(0), C = band.size(1), f = band.size(2), T = band.size(3);
  const at::Tensor rows = band.permute({0, 3, 1, 2}).reshape({B * T, C, f});
  at::Tensor y = at::conv1d(rows, layer.band_weights[i].squeeze(3), {}, {static_cast<std::int64_t>(stride)});
  y = y + layer.band_biases[i].view({1, -1, 1});
  return y.reshape({B, T, y.size(1), y.size(2)}).permute({0, 2, 3, 1});
}

EncoderOutput encoder_layer_forward(const ScnetEncoderLayer& layer, const at::Tensor& x) {
  if (auto problem = check_encoder_layer(layer, "encoder layer"); !problem.empty()) throw ScnetBoundsError(problem);
  const std::int64_t F = x.size(2);
  const auto [s1, s2] = band_borders(F, layer.split_ratios[0], layer.split_ratios[1]);
  const std::array<std::array<std::int64_t, 2>, 3> ranges{{{0, s1}, {s1, s2}, {s2, F}}};

  EncoderOutput out;
  std::vector<at::Tensor> bands;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto [from, to] = ranges[i];
    out.widths.push_back(static_cast<std::size_t>(to - from));
    bands.push_back(downsample_band(layer, i, x.narrow(2, from, to - from)));
  }

  // A band without a module is dropped from skip and output, though its width stays recorded.
  const std::size_t paired = std::min(bands.size(), layer.band_conv_modules.size());
  bands.resize(paired);
  for (std::size_t i = 0; i < paired; ++i) {
    bands[i] = band_conv_module_forward(layer.band_conv_modules[i], bands[i]);
    out.sizes.push_back(static_cast<std::size_t>(bands[i].size(2)));
  }
  out.skip = at::cat(bands, 2);
  out.output = layer.global_conv.forward(out.skip);
  return out;
}

}  // namespace ovri::quib::music::tessel::engine::scnet
