// The tiled planar convolutions against libtorch's own.

#include "quib/music/tessel/engine/cpu/conv_ops.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace ovri::quib::music::tessel::engine::cpu;

// Largest difference to the reference, relative to the reference's largest value.
double relative_error(const at::Tensor& got, const at::Tensor& want) {
  return (got - want).abs().max().item<double>() / want.abs().max().item<double>();
}

// Shapes chosen so that tiles end inside rows, the output channels are split
// among tasks (few tiles), odd sizes lose their last row and column to a
// stride, and beta 1 adds onto what the output held; a transposed convolution
// (stride = kernel) must write every output (none may keep its old value).
TEST(CpuConvOpsTest, ConvolutionsMatchLibtorch) {
  struct Row {
    const char* name;
    ConvShape shape;
    float beta;
    bool transposed;
  };
  const std::vector<Row> rows = {
      {"3x3 pad 1, tiles across rows, split channels", conv_shape(600, 7, 37, 70, 3, 3, 1, 1), 0.0f, false},
      {"3x3 pad 1, summed onto the output", conv_shape(5, 9, 11, 4, 3, 3, 1, 1), 1.0f, false},
      {"2x2 stride 2, odd sizes", conv_shape(300, 9, 37, 6, 2, 2, 2, 0), 0.0f, false},
      {"1x1, summed onto the output", conv_shape(7, 5, 13, 3, 1, 1, 1, 0), 1.0f, false},
      {"transposed 2x2, one tile", conv_shape(5, 4, 6, 3, 2, 2), 0.0f, true},
      {"transposed 2x2, tiles across rows", conv_shape(3, 9, 15, 2000, 2, 2), 0.0f, true},
      {"transposed 1x3", conv_shape(4, 3, 5, 2, 1, 3), 0.0f, true},
  };
  at::manual_seed(11);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& s = row.shape;
    const at::Tensor x = at::randn({1, s.in_channels, s.height, s.width});
    at::Tensor w, want, y;
    if (row.transposed) {
      w = at::randn({s.in_channels, s.out_channels, s.kernel_h, s.kernel_w});
      want = at::conv_transpose2d(x, w, {}, {s.kernel_h, s.kernel_w});
      y = at::full(want.sizes(), 1e9f);
      conv_transpose2d_planes(s, x.data_ptr<float>(), w.data_ptr<float>(), y.data_ptr<float>());
    } else {
      w = at::randn({s.out_channels, s.in_channels, s.kernel_h, s.kernel_w});
      const at::Tensor before = at::randn({1, s.out_channels, s.out_height(), s.out_width()});
      want = at::conv2d(x, w, {}, {s.stride_h, s.stride_w}, {s.pad_h, s.pad_w}) + row.beta * before;
      y = before.clone();
      conv2d_planes(s, x.data_ptr<float>(), w.data_ptr<float>(), row.beta, y.data_ptr<float>());
    }
    ASSERT_EQ(want.sizes(), y.sizes());
    EXPECT_LE(relative_error(y, want), 1e-5);
  }
}

// A convolution over the input channels [4, 9) of a wider weight, reading its
// input through per-channel GELU maps, then the pointwise convolution of two
// stacked inputs written over the first: against libtorch on the whole stack.
TEST(CpuConvOpsTest, SlicedWeightsMappedInputsAndPointwiseOverwrite) {
  at::manual_seed(13);
  const std::int64_t ca = 4, cb = 5, h = 6, w = 23, co = 3;
  const at::Tensor a = at::randn({1, ca, h, w}), b = at::randn({1, cb, h, w});
  const at::Tensor stack = at::cat({a, b}, 1);
  const at::Tensor scale = at::randn({ca + cb}), shift = at::randn({ca + cb});
  const at::Tensor w3 = at::randn({co, ca + cb, 3, 3});

  const at::Tensor mapped = at::gelu(stack * scale.view({1, -1, 1, 1}) + shift.view({1, -1, 1, 1}));
  const at::Tensor want_b = at::conv2d(mapped.narrow(1, ca, cb), w3.narrow(1, ca, cb), {}, {1, 1}, {1, 1});
  at::Tensor y = at::zeros({1, co, h, w});
  const ChannelGelu pre{.scale = scale.data_ptr<float>() + ca, .shift = shift.data_ptr<float>() + ca};
  const at::Tensor b_before = b.clone();
  conv2d_planes(conv_shape(cb, h, w, co, 3, 3, 1, 1), b.data_ptr<float>(), w3.data_ptr<float>() + ca * 9, 0.0f,
                y.data_ptr<float>(), &pre, (ca + cb) * 9);
  EXPECT_LE(relative_error(y, want_b), 1e-5);
  EXPECT_TRUE(at::equal(b, b_before));  // the map is applied on the way, not to the input

  const at::Tensor w1 = at::randn({co, ca + cb, 1, 1});
  const at::Tensor want = at::conv2d(stack, w1);
  at::Tensor over = a.clone();
  pointwise_conv_over(over.data_ptr<float>(), ca, b.data_ptr<float>(), cb, h * w, w1.data_ptr<float>(), co);
  EXPECT_LE(relative_error(over.narrow(1, 0, co), want), 1e-5);
  EXPECT_TRUE(at::equal(over.narrow(1, co, ca - co), a.narrow(1, co, ca - co)));  // planes past the output kept
}

}  // namespace
