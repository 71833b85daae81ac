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
// stride, and beta 1 adds onto what the output held.
TEST(CpuConvOpsTest, ConvolutionsMatchLibtorch) {
  struct Row {
    const char* name;
    ConvShape shape;
    float beta;
  };
  const std::vector<Row> rows = {
      {"3x3 pad 1, tiles across rows, split channels",
       {.in_channels = 600,
        .height = 7,
        .width = 37,
        .out_channels = 70,
        .kernel_h = 3,
        .kernel_w = 3,
        .pad_h = 1,
        .pad_w = 1},
       0.0f},
      {"3x3 pad 1, summed onto the output",
       {.in_channels = 5,
        .height = 9,
        .width = 11,
        .out_channels = 4,
        .kernel_h = 3,
        .kernel_w = 3,
        .pad_h = 1,
        .pad_w = 1},
       1.0f},
      {"2x2 stride 2, odd sizes",
       {.in_channels = 300,
        .height = 9,
        .width = 37,
        .out_channels = 6,
        .kernel_h = 2,
        .kernel_w = 2,
        .stride_h = 2,
        .stride_w = 2},
       0.0f},
      {"1x1, summed onto the output",
       {.in_channels = 7, .height = 5, .width = 13, .out_channels = 3, .kernel_h = 1, .kernel_w = 1},
       1.0f},
  };
  at::manual_seed(11);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& s = row.shape;
    const at::Tensor x = at::randn({1, s.in_channels, s.height, s.width});
    const at::Tensor w = at::randn({s.out_channels, s.in_channels, s.kernel_h, s.kernel_w});
    const at::Tensor before = at::randn({1, s.out_channels, s.out_height(), s.out_width()});
    at::Tensor y = before.clone();
    conv2d_planes(s, x.data_ptr<float>(), w.data_ptr<float>(), row.beta, y.data_ptr<float>());
    const at::Tensor want = at::conv2d(x, w, {}, {s.stride_h, s.stride_w}, {s.pad_h, s.pad_w}) + row.beta * before;
    ASSERT_EQ(want.sizes(), y.sizes());
    EXPECT_LE(relative_error(y, want), 1e-5);
  }
}

TEST(CpuConvOpsTest, TransposedConvolutionMatchesLibtorch) {
  struct Row {
    const char* name;
    ConvShape shape;
  };
  const std::vector<Row> rows = {
      {"2x2, one tile", {.in_channels = 5, .height = 4, .width = 6, .out_channels = 3, .kernel_h = 2, .kernel_w = 2}},
      {"2x2, tiles across rows",
       {.in_channels = 3, .height = 9, .width = 15, .out_channels = 2000, .kernel_h = 2, .kernel_w = 2}},
      {"1x3", {.in_channels = 4, .height = 3, .width = 5, .out_channels = 2, .kernel_h = 1, .kernel_w = 3}},
  };
  at::manual_seed(12);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& s = row.shape;
    const at::Tensor x = at::randn({1, s.in_channels, s.height, s.width});
    const at::Tensor w = at::randn({s.in_channels, s.out_channels, s.kernel_h, s.kernel_w});
    at::Tensor y = at::full({1, s.out_channels, s.height * s.kernel_h, s.width * s.kernel_w}, 1e9f);
    conv_transpose2d_planes(s, x.data_ptr<float>(), w.data_ptr<float>(), y.data_ptr<float>());
    const at::Tensor want = at::conv_transpose2d(x, w, {}, {s.kernel_h, s.kernel_w});
    ASSERT_EQ(want.sizes(), y.sizes());
    EXPECT_LE(relative_error(y, want), 1e-5);  // every output written (none left at 1e9)
  }
}

}  // namespace
