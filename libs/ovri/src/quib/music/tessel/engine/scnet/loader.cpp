// Builds an SCNet network from its sizes (the published constructor's
// arguments) and weights stored under the published network's parameter names.

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/json.h"
#include "common/log.h"
#include "common/read_file.h"
#include "ovri/quib/music/tessel/engine/safetensors.h"
#include "ovri/quib/music/tessel/engine/scnet/scnet_network.h"
#include "quib/music/tessel/engine/scnet/network_impl.h"
#include "quib/music/tessel/engine/torch_dtype.h"

namespace ovri::quib::music::tessel::engine::scnet {
namespace {

namespace log = common::log;
using Json = common::Json;

// The published network's norms and convolutions.
constexpr std::int64_t kNormGroups = 1;
constexpr double kNormEps = 1e-5;

// The parsed settings. dims has one entry more than there are encoder layers, and as many decoder
// layers are built; strides, kernels and depths hold one entry for each of the three bands and are
// shared by all layers that use them.
struct Sizes {
  std::vector<std::size_t> dims;
  std::array<float, 2> split_ratios{};
  std::vector<std::size_t> strides, kernels, depths;
  std::size_t separation_layers = 0;
};

// Thrown by the parsing helpers and turned into a Config error by load_scnet_network. It does not
// derive from std::exception, so it needs a handler of its own.
struct SizesError {
  std::string text;
};

// Reads a required list and checks its length. Callers pass either equal limits or no real upper
// limit, which is why the message has just an exact and a minimum form. Zeros pass here; a zero
// stride or kernel is refused later by check_scnet_bounds, and a zero depth gives a band module
// with no residual layers.
std::vector<std::size_t> size_list(const Json& sizes, const char* key, std::size_t at_least, std::size_t at_most) {
  const auto it = sizes.find(key);
  if (it == sizes.end() || !it->is_array()) throw SizesError{fmt::format("{} must be a list of whole numbers", key)};
  std::vector<std::size_t> out;
  for (const auto& v : *it) {
    // Negative and fractional numbers stop here, before the conversion to an unsigned type could
    // change them.
    if (!v.is_number_unsigned()) throw SizesError{fmt::format("{} must be a list of whole numbers", key)};
    out.push_back(v.get<std::size_t>());
  }
  if (out.size() < at_least || out.size() > at_most) {
    throw SizesError{at_least == at_most
                         ? fmt::format("{} needs {} entries, got {}", key, at_least, out.size())
                         : fmt::format("{} needs at least {} entries, got {}", key, at_least, out.size())};
  }
  return out;
}

Sizes parse_sizes(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) throw SizesError{fmt::format("Invalid JSON: {}", parsed.error().message)};
  const Json& sizes = *parsed;
  if (!sizes.is_object()) throw SizesError{"the sizes must be a JSON object"};
  Sizes out;
  out.dims = size_list(sizes, "dims", 2, SIZE_MAX);
  out.strides = size_list(sizes, "band_stride", 3, 3);
  out.kernels = size_list(sizes, "band_kernel", 3, 3);
  out.depths = size_list(sizes, "conv_depths", 3, 3);
  const auto ratios = sizes.find("band_SR");
  // The size is tested before entries 0 and 1 are read. A third share may be listed but is not
  // used, since the last band takes the bins left over.
  if (ratios == sizes.end() || !ratios->is_array() || ratios->size() < 2 || !(*ratios)[0].is_number() ||
      !(*ratios)[1].is_number()) {
    throw SizesError{"band_SR must list at least the first two bands' shares"};
  }
  out.split_ratios = {(*ratios)[0].get<float>(), (*ratios)[1].get<float>()};
  const auto layers = sizes.find("num_dplayer");
  if (layers == sizes.end() || !layers->is_number_unsigned()) throw SizesError{"num_dplayer must be a whole number"};
  out.separation_layers = layers->get<std::size_t>();
  return out;
}

struct LoadError {
  std::string text;
};

// Tensors of the weights file by name, as 32-bit floats on the CPU.
class Weights {
 public:
  explicit Weights(const SafetensorsFile& file) : file_(file) {}

  // Returns an owning copy, so the model does not depend on the file's bytes after loading. The
  // rank is checked because the builders read fixed axes of the result, such as weight.size(2) for
  // a kernel length.
  at::Tensor get(const std::string& name, std::int64_t rank) {
    auto view = file_.tensor(name);
    if (!view) throw LoadError{fmt::format("missing weight {}", name)};
    std::vector<std::int64_t> shape(view->shape.begin(), view->shape.end());
    if (static_cast<std::int64_t>(shape.size()) != rank) {
      throw LoadError{fmt::format("{} has {} dimensions, {} expected", name, shape.size(), rank)};
    }
    const auto type = torch_type(view->dtype, StoredFloats::UpToSingle);
    if (!type) {
      throw LoadError{fmt::format("{} has element type {}, F32, F16 or BF16 expected", name, dtype_name(view->dtype))};
    }
    // The tensor is created in the stored type first, so that the bytes can be copied unchanged;
    // half-precision values are widened to 32 bits afterwards.
    at::Tensor t = at::empty(shape, at::TensorOptions().dtype(*type));
    std::memcpy(t.data_ptr(), view->data.data(), view->data.size());
    // Counts successful reads; the loader logs it beside the number of stored tensors, so a gap
    // between the two points to weights that were not asked for.
    ++used_;
    return *type == at::kFloat ? t : t.to(at::kFloat);
  }

  std::size_t used() const { return used_; }

 private:
  // Borrowed: the file must outlive this reader.
  const SafetensorsFile& file_;
  std::size_t used_ = 0;
};

GroupNorm norm(Weights& w, const std::string& prefix) {
  return GroupNorm{.weight = w.get(prefix + ".weight", 1),
                   .bias = w.get(prefix + ".bias", 1),
                   .groups = kNormGroups,
                   .eps = kNormEps};
}

// The group count of a convolution kernel [C_out, C_in / groups, ...] that
// receives `in_channels`.
std::int64_t groups_of(const at::Tensor& weight, const std::string& prefix, std::int64_t in_channels) {
  // With 64 input channels, 64 per group means 1 group and 1 per group means 64 groups, a
  // depthwise convolution. Zero is tested first because the remainder would divide by it.
  const std::int64_t per_group = weight.size(1);
  if (per_group == 0 || in_channels % per_group != 0) {
    throw LoadError{
        fmt::format("{}.weight takes {} channels per group, which does not divide {}", prefix, per_group, in_channels)};
  }
  return in_channels / per_group;
}

// Convolutions keep their length: (k - 1) / 2 on each side.
Conv1d conv1d(Weights& w, const std::string& prefix, std::int64_t in_channels) {
  // Stride and dilation are not set here and keep the defaults of Conv1d.
  Conv1d c{.weight = w.get(prefix + ".weight", 3), .bias = w.get(prefix + ".bias", 1)};
  c.groups = groups_of(c.weight, prefix, in_channels);
  c.padding = (c.weight.size(2) - 1) / 2;
  return c;
}

Conv2d conv2d(Weights& w, const std::string& prefix, std::int64_t in_channels) {
  Conv2d c{.weight = w.get(prefix + ".weight", 4), .bias = w.get(prefix + ".bias", 1)};
  c.groups = groups_of(c.weight, prefix, in_channels);
  c.padding = {(c.weight.size(2) - 1) / 2, (c.weight.size(3) - 1) / 2};
  return c;
}

// A band kernel stored as (a, b, k, 1).
at::Tensor band_kernel(Weights& w, const std::string& name, std::size_t expected_length) {
  at::Tensor t = w.get(name, 4);
  // The forward passes squeeze axis 3 to get a one-dimensional kernel, which works only if its
  // length is 1.
  if (t.size(3) != 1) throw LoadError{fmt::format("{} must have a last axis of 1, got {}", name, t.size(3))};
  // An expected length of 0 switches this comparison off; both callers pass the band's entry of
  // band_kernel.
  if (expected_length != 0 && t.size(2) != static_cast<std::int64_t>(expected_length)) {
    throw LoadError{fmt::format("{} has kernel length {}, band_kernel says {}", name, t.size(2), expected_length)};
  }
  return t;
}

// The suffix goes at the very end of each name, as in weight_ih_l0_reverse, so one reader serves
// both directions.
LstmLayer lstm(Weights& w, const std::string& prefix, const std::string& suffix) {
  return LstmLayer{.w_ih = w.get(prefix + ".weight_ih_l0" + suffix, 2),
                   .w_hh = w.get(prefix + ".weight_hh_l0" + suffix, 2),
                   .b_ih = w.get(prefix + ".bias_ih_l0" + suffix, 1),
                   .b_hh = w.get(prefix + ".bias_hh_l0" + suffix, 1)};
}

BidirectionalLstm bidirectional(Weights& w, const std::string& prefix) {
  return BidirectionalLstm{.forward_lstm = lstm(w, prefix, ""), .backward_lstm = lstm(w, prefix, "_reverse")};
}

Linear linear(Weights& w, const std::string& prefix) {
  return Linear{.weight = w.get(prefix + ".weight", 2), .bias = w.get(prefix + ".bias", 1)};
}

ScnetEncoderLayer encoder_layer(Weights& w, const Sizes& sizes, std::size_t e) {
  ScnetEncoderLayer layer;
  layer.band_strides = sizes.strides;
  layer.band_kernels = sizes.kernels;
  layer.split_ratios = sizes.split_ratios;
  const std::string prefix = fmt::format("encoder.{}", e);
  std::int64_t channels = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    layer.band_weights.push_back(
        band_kernel(w, fmt::format("{}.SDlayer.convs.{}.weight", prefix, i), sizes.kernels[i]));
    layer.band_biases.push_back(w.get(fmt::format("{}.SDlayer.convs.{}.bias", prefix, i), 1));
    // Axis 0 is the output channel count. The last band's value is kept for all three, because the
    // bands are later joined along frequency and so must agree on it.
    channels = layer.band_weights.back().size(0);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<ScnetConvLayer> module;
    for (std::size_t l = 0; l < sizes.depths[i]; ++l) {
      const std::string p = fmt::format("{}.conv_modules.{}.layers.{}", prefix, i, l);
      ScnetConvLayer conv;
      // Only entries with weights are read: the gated linear unit runs between .1 and .3 and the y
      // * sigmoid(y) step between .4 and .6, so 2 and 5 are skipped.
      conv.pre_norm = norm(w, p + ".0");
      conv.conv_in = conv1d(w, p + ".1", channels);
      // The gated linear unit after conv_in halves the channels: 64 out of conv_in leave 32 for
      // conv_mid.
      const std::int64_t hidden = conv.conv_in.weight.size(0) / 2;
      conv.conv_mid = conv1d(w, p + ".3", hidden);
      conv.mid_norm = norm(w, p + ".4");
      conv.conv_out = conv1d(w, p + ".6", conv.conv_mid.weight.size(0));
      module.push_back(std::move(conv));
    }
    layer.band_conv_modules.push_back(std::move(module));
  }
  // The joined bands have the channel count of one band, as they are stacked along frequency.
  layer.global_conv = conv2d(w, prefix + ".globalconv", channels);
  return layer;
}

// Index 0 of each list is the frequency path, index 1 the time path.
DualPathModule dual_path_module(Weights& w, std::size_t i) {
  const std::string p = fmt::format("separation_net.dp_modules.{}", i);
  return DualPathModule{.freq_norm = norm(w, p + ".norm_layers.0"),
                        .freq_lstm = bidirectional(w, p + ".lstm_layers.0"),
                        .freq_linear = linear(w, p + ".linear_layers.0"),
                        .time_norm = norm(w, p + ".norm_layers.1"),
                        .time_lstm = bidirectional(w, p + ".lstm_layers.1"),
                        .time_linear = linear(w, p + ".linear_layers.1")};
}

ScnetDecoderLayer decoder_layer(Weights& w, const Sizes& sizes, std::size_t j) {
  ScnetDecoderLayer layer;
  layer.band_strides = sizes.strides;
  const std::string prefix = fmt::format("decoder.{}", j);
  // Decoder layer j fuses the skip of encoder layer (layers - 1 - j): twice its output channels.
  const auto fused = static_cast<std::int64_t>(2 * sizes.dims[sizes.dims.size() - 1 - j]);
  // With dims of 4, 32, 64 and 128, layer 0 takes 2 * 128 = 256 channels and layer 2 takes 2 * 32
  // = 64. The doubling comes from fusion_forward, which joins the sum to itself.
  layer.fusion_conv = conv2d(w, prefix + ".0.conv", fused);
  for (std::size_t i = 0; i < 3; ++i) {
    layer.band_weights.push_back(band_kernel(w, fmt::format("{}.1.convtrs.{}.weight", prefix, i), sizes.kernels[i]));
    layer.band_biases.push_back(w.get(fmt::format("{}.1.convtrs.{}.bias", prefix, i), 1));
  }
  return layer;
}

ScnetModel build_model(Weights& w, const Sizes& sizes) {
  ScnetModel model;
  const std::size_t layers = sizes.dims.size() - 1;
  for (std::size_t e = 0; e < layers; ++e) model.encoder_layers.push_back(encoder_layer(w, sizes, e));
  for (std::size_t i = 0; i < sizes.separation_layers; ++i) {
    model.dual_path_modules.push_back(dual_path_module(w, i));
    // Even indices convert forward and odd ones back, so 0 and 1 form a pair. The forward step
    // doubles dims.back() channels, and the inverse splits that doubled count in half again.
    model.feature_conversions.push_back(FeatureConversion{.channels = 2 * sizes.dims.back(), .inverse = i % 2 == 1});
  }
  model.num_separation_layers = sizes.separation_layers;
  for (std::size_t j = 0; j < layers; ++j) model.decoder_layers.push_back(decoder_layer(w, sizes, j));
  return model;
}

std::unexpected<SeparationError> load_failed(std::string_view text) {
  return inference_error(fmt::format("SCNet load failed: {}", text));
}

}  // namespace

// Sizes are parsed before the weights, so a bad configuration is reported as Config even if the
// weights are broken too; failures caught after that become inference errors.
SeparationResult<ScnetNetwork> load_scnet_network(std::string_view sizes_json, std::span<const std::byte> weights) {
  Sizes sizes;
  try {
    sizes = parse_sizes(sizes_json);
  } catch (const SizesError& e) {
    return std::unexpected(SeparationError{SeparationErrorKind::Config, "Invalid SCNet sizes: " + e.text});
  }
  auto file = SafetensorsFile::parse(weights);
  if (!file) return inference_error(fmt::format("SafeTensors parse failed: {}", file.error().message));

  auto impl = std::make_unique<ScnetNetwork::Impl>();
  try {
    // Tensors created under this guard carry no autograd state.
    c10::InferenceMode guard;
    Weights reader(*file);
    impl->model = build_model(reader, sizes);
    if (auto problem = check_scnet_bounds(impl->model); !problem.empty()) return load_failed(problem);
    log::debug(kModelTarget, "SCNet weights loaded",
               {log::field("weights", reader.used()), log::field("stored", file->tensors().size()),
                log::field("encoder_layers", impl->model.encoder_layers.size()),
                log::field("separation_layers", impl->model.num_separation_layers)});
  } catch (const LoadError& e) {
    return load_failed(e.text);
  } catch (const std::exception& e) {
    return load_failed(torch_error_text(e));
  }
  return ScnetNetwork(std::move(impl));
}

SeparationResult<ScnetNetwork> load_scnet_network_from_files(const std::filesystem::path& sizes_path,
                                                             const std::filesystem::path& weights_path) {
  const auto sizes = common::read_file(sizes_path);
  if (!sizes) {
    return std::unexpected(
        SeparationError{SeparationErrorKind::Io, "Failed to read SCNet sizes: " + sizes.error().message});
  }
  const auto weights = common::read_file(weights_path);
  if (!weights) {
    return std::unexpected(
        SeparationError{SeparationErrorKind::Io, "Failed to read SCNet weights: " + weights.error().message});
  }
  // The byte span only borrows weights, which stays alive until this call returns.
  return load_scnet_network(*sizes, std::as_bytes(std::span(*weights)));
}

}  // namespace ovri::quib::music::tessel::engine::scnet
