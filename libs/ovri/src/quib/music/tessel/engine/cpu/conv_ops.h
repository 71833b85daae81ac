#pragma once
// Two-dimensional convolutions of one image held as planes (channels x height
// x width, contiguous), as matrix products over tiles of output positions.
// The unfolded input of a tile lives in a small buffer per thread, never the
// whole unfolded image, so a convolution needs little memory beyond its input
// and output.

#include <cstdint>

namespace ovri::quib::music::tessel::engine::cpu {

struct ConvShape {
  std::int64_t in_channels = 0;
  std::int64_t height = 0;  // of the input
  std::int64_t width = 0;
  std::int64_t out_channels = 0;
  std::int64_t kernel_h = 1, kernel_w = 1;
  std::int64_t stride_h = 1, stride_w = 1;
  std::int64_t pad_h = 0, pad_w = 0;  // zeros on both sides

  std::int64_t out_height() const { return (height + 2 * pad_h - kernel_h) / stride_h + 1; }
  std::int64_t out_width() const { return (width + 2 * pad_w - kernel_w) / stride_w + 1; }
};

// The shape with equal strides and paddings on both axes.
inline ConvShape conv_shape(std::int64_t in_channels, std::int64_t height, std::int64_t width,
                            std::int64_t out_channels, std::int64_t kernel_h, std::int64_t kernel_w,
                            std::int64_t stride = 1, std::int64_t pad = 0) {
  return {.in_channels = in_channels,
          .height = height,
          .width = width,
          .out_channels = out_channels,
          .kernel_h = kernel_h,
          .kernel_w = kernel_w,
          .stride_h = stride,
          .stride_w = stride,
          .pad_h = pad,
          .pad_w = pad};
}

// A map applied to each input value before the convolution sees it:
// gelu(x * scale[c] + shift[c]) for channel c (the padding stays zero).
struct ChannelGelu {
  const float* scale = nullptr;
  const float* shift = nullptr;
};

// y = conv(x, weight) + beta * y (no bias). weight is [out_channels x
// in_channels x kernel_h x kernel_w] with `weight_ld` floats between output
// channels (0: in_channels x kernel_h x kernel_w; more for the input channels
// of a wider weight), y [out_channels x out_height x out_width]. With beta 0,
// y is only written. With `pre`, x is read through that map (x itself is left
// as it is).
void conv2d_planes(const ConvShape& shape, const float* x, const float* weight, float beta, float* y,
                   const ChannelGelu* pre = nullptr, std::int64_t weight_ld = 0);

// The pointwise convolution of two stacked inputs a [a_channels x positions]
// and b [b_channels x positions], written over the first out_channels planes
// of a (out_channels <= a_channels): a[o] = sum_c weight[o][c] a[c] +
// sum_c weight[o][a_channels + c] b[c], weight [out_channels x (a_channels +
// b_channels)]. Needs one small tile per thread besides.
void pointwise_conv_over(float* a, std::int64_t a_channels, const float* b, std::int64_t b_channels,
                         std::int64_t positions, const float* weight, std::int64_t out_channels);

// The transposed convolution whose stride equals its kernel (each input
// position feeds a patch of its own): y[o][i * kh + a][j * kw + b] =
// sum over c of weight[c][o][a][b] * x[c][i][j]. weight is [in_channels x
// out_channels x kernel_h x kernel_w], y [out_channels x height * kernel_h x
// width * kernel_w]; the stride and padding fields of `shape` are not read.
void conv_transpose2d_planes(const ConvShape& shape, const float* x, const float* weight, float* y);

}  // namespace ovri::quib::music::tessel::engine::cpu
