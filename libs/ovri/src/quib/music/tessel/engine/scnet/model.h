#pragma once
// The SCNet network's records and its forward pass on the tensor library.
// Private to the engine library: the tensor types stay out of public headers.
//
// Tensors are (B, C, F, T) throughout: batch, channels, frequency, frames; all
// 32-bit floats. The forward functions throw the tensor library's errors and
// ScnetBoundsError; run_scnet_chunk turns them into values.

#include <ATen/ATen.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ovri::quib::music::tessel::engine::scnet {

inline constexpr std::string_view kModelTarget = "ovri::quib::music::tessel::engine::model";
inline constexpr std::string_view kSeparationTarget = "ovri::quib::music::tessel::engine::model::separation";

// A record or an argument outside what the forward pass can run with; the text
// names the field.
struct ScnetBoundsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct GroupNorm {
  at::Tensor weight, bias;  // [C]
  std::int64_t groups = 1;
  double eps = 1e-5;
  at::Tensor forward(const at::Tensor& x) const;
};

struct Conv1d {
  at::Tensor weight;  // [C_out, C_in / groups, k]
  at::Tensor bias;    // [C_out], or undefined
  std::int64_t padding = 0, stride = 1, dilation = 1, groups = 1;
  at::Tensor forward(const at::Tensor& x) const;
};

struct Conv2d {
  at::Tensor weight;  // [C_out, C_in / groups, kh, kw]
  at::Tensor bias;    // [C_out], or undefined
  std::array<std::int64_t, 2> padding{0, 0}, stride{1, 1}, dilation{1, 1};
  std::int64_t groups = 1;
  at::Tensor forward(const at::Tensor& x) const;
};

struct Linear {
  at::Tensor weight;  // [out, in]
  at::Tensor bias;    // [out], or undefined
  at::Tensor forward(const at::Tensor& x) const;
};

// One LSTM layer (gate order i, f, u, o), zero initial state.
struct LstmLayer {
  at::Tensor w_ih;        // [4H, I]
  at::Tensor w_hh;        // [4H, H]
  at::Tensor b_ih, b_hh;  // [4H], or both undefined
  // (N, S, I) -> (N, S, H)
  at::Tensor forward(const at::Tensor& x) const;
};

struct BidirectionalLstm {
  LstmLayer forward_lstm, backward_lstm;
};

// One residual layer of a band's convolution module.
struct ScnetConvLayer {
  GroupNorm pre_norm;
  Conv1d conv_in;
  Conv1d conv_mid;
  GroupNorm mid_norm;
  Conv1d conv_out;
};

struct ScnetEncoderLayer {
  std::vector<at::Tensor> band_weights;  // per band: [C_out, C_in, k, 1]
  std::vector<at::Tensor> band_biases;   // per band: [C_out]
  std::vector<std::size_t> band_strides;
  std::vector<std::size_t> band_kernels;
  std::array<float, 2> split_ratios{};  // shares of the first and the second band
  std::vector<std::vector<ScnetConvLayer>> band_conv_modules;
  Conv2d global_conv;
};

struct DualPathModule {
  GroupNorm freq_norm;
  BidirectionalLstm freq_lstm;
  Linear freq_linear;
  GroupNorm time_norm;
  BidirectionalLstm time_lstm;
  Linear time_linear;
};

struct FeatureConversion {
  std::size_t channels = 0;  // channel count of the spectrum form
  bool inverse = false;      // false: frames -> spectrum; true: spectrum -> frames
};

struct ScnetDecoderLayer {
  std::vector<at::Tensor> band_weights;  // per band: [C_in, C_out, k, 1]
  std::vector<at::Tensor> band_biases;   // per band: [C_out]
  std::vector<std::size_t> band_strides;
  Conv2d fusion_conv;
};

struct ScnetModel {
  std::vector<ScnetEncoderLayer> encoder_layers;
  std::vector<DualPathModule> dual_path_modules;
  std::vector<FeatureConversion> feature_conversions;
  std::size_t num_separation_layers = 0;
  std::vector<ScnetDecoderLayer> decoder_layers;
};

// The first bound of the record the forward pass cannot run with, naming the
// field ("encoder_layers[0].band_strides[1] is 0 ..."); empty when there is none.
std::string check_scnet_bounds(const ScnetModel& model);
// The same for one layer, `name` naming it in the text.
std::string check_encoder_layer(const ScnetEncoderLayer& layer, std::string_view name);
std::string check_decoder_layer(const ScnetDecoderLayer& layer, std::string_view name);

// Encoder, separation network and decoder over a 4-D tensor; the model is only read.
at::Tensor scnet_forward(const ScnetModel& model, const at::Tensor& input);

// Statistics of a tensor as the diagnostic events carry them.
struct TensorStats {
  std::vector<std::int64_t> shape;
  float min = 0, max = 0, mean = 0;
  std::size_t nan = 0;
  std::vector<float> first4;
};
// Copies the tensor to the CPU and scans it; nothing when that fails.
std::optional<TensorStats> tensor_stats(const at::Tensor& tensor);

// The "tensor stats" event (info) with stage, shape, min, max, mean, nan, first4.
void log_tensor_stats(std::string_view stage, const at::Tensor& tensor);

}  // namespace ovri::quib::music::tessel::engine::scnet
