/*
 * Undoes one encoder layer's frequency down-sampling after mixing that layer's skip tensor back
 * in. fusion_forward runs first and upsample_bands takes its result, cutting the frequency axis
 * into three bands, passing each through upsample_band and joining them again. The sizes and
 * widths must be those recorded by the encoder layer that produced the skip tensor, since they
 * place the cuts and the trims.
 */
#include "quib/music/tessel/engine/scnet/decoder.h"

#include <cstdlib>

#include <fmt/format.h>

#include "quib/music/tessel/engine/scnet/encoder.h"

namespace ovri::quib::music::tessel::engine::scnet {

at::Tensor fusion_forward(const ScnetDecoderLayer& layer, const at::Tensor& x, const at::Tensor& skip) {
  const at::Tensor s = x + skip;
  return glu_channels(layer.fusion_conv.forward(at::cat({s, s}, 1)));
}

at::Tensor upsample_band(const at::Tensor& band, const at::Tensor& kernel, const at::Tensor& bias, std::size_t stride) {
  const std::int64_t B = band.size(0), C = band.size(1), L = band.size(2), T = band.size(3);
  const at::Tensor z = band.permute({0, 3, 1, 2}).reshape({B * T, C, L});
  const at::Tensor w = kernel.squeeze(3);  // (C_in, C_out, k)
  at::Tensor y;
  if (stride == 1) {
    y = at::conv_transpose1d(z, w);
  } else {
    const auto s = static_cast<std::int64_t>(stride);
    const std::int64_t k = w.size(2);
    // Every bin but the last is followed by s - 1 zeros: L = 3 and s = 4 give 3 + 2 * 3 = 9 bins,
    // which the padded convolution below widens to 9 + k - 1.
    at::Tensor u = at::zeros({B * T, C, L + (L - 1) * (s - 1)}, z.options());
    u.slice(2, 0, u.size(2), s).copy_(z);
    y = at::conv1d(u, w.transpose(0, 1), {}, {1}, {k - 1});
  }
  y = y + bias.view({1, -1, 1});
  return y.reshape({B, T, y.size(1), y.size(2)}).permute({0, 2, 3, 1});
}

at::Tensor upsample_bands(const ScnetDecoderLayer& layer, const at::Tensor& x, const std::vector<std::size_t>& sizes,
                          const std::vector<std::size_t>& widths) {
  if (auto problem = check_decoder_layer(layer, "decoder layer"); !problem.empty()) throw ScnetBoundsError(problem);
  if (sizes.size() < 2) {
    throw ScnetBoundsError(fmt::format("upsample_bands: sizes holds {} entries, at least 2 are needed", sizes.size()));
  }
  if (widths.size() < 3) {
    throw ScnetBoundsError(
        fmt::format("upsample_bands: widths holds {} entries, at least 3 are needed", widths.size()));
  }
  const std::int64_t F = x.size(2);
  const auto a = static_cast<std::int64_t>(sizes[0]);
  const auto b = a + static_cast<std::int64_t>(sizes[1]);
  const std::array<std::array<std::int64_t, 2>, 3> ranges{{{0, a}, {a, b}, {b, F}}};

  std::vector<at::Tensor> bands;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto [from, to] = ranges[i];
    const at::Tensor up =
        upsample_band(x.narrow(2, from, to - from), layer.band_weights[i], layer.band_biases[i], layer.band_strides[i]);
    const std::int64_t width = static_cast<std::int64_t>(widths[i]);
    // The front loses the smaller half of the surplus, matching the encoder's padding: 12 bins for
    // a width of 9 start at 1 and drop 2 at the end.
    const std::int64_t dist = std::llabs(up.size(2) - width) / 2;
    bands.push_back(up.narrow(2, dist, width));
  }
  return at::cat(bands, 2);
}

}  // namespace ovri::quib::music::tessel::engine::scnet
