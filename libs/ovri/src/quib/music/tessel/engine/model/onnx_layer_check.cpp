/*
 * Asks a built network for the shapes its layers will see and compares each parameter of its
 * BatchNorm layers with the channel count found there, returning the first mismatch as text.
 */
#include "quib/music/tessel/engine/model/onnx_layer_check.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ovri::quib::music::tessel::engine::model {
namespace {

// The importer names a layer after its node, or "onnx_node_output_{i}!{output}"
// for a node without a name: the part after "!" is the model's own name.
std::string_view model_name(const std::string& layer_name) {
  const auto mark = layer_name.rfind('!');
  // The cut is made on a view, not on the string, so no temporary dies under the result; it stays
  // valid as long as layer_name does. "onnx_node_output_0!bn_out" gives "bn_out".
  return mark == std::string::npos ? std::string_view(layer_name) : std::string_view(layer_name).substr(mark + 1);
}

}  // namespace

std::expected<void, std::string> check_layer_parameters(cv::dnn::Net& net,
                                                        const std::array<std::size_t, 4>& input_shape) {
  const cv::dnn::MatShape shape(input_shape.begin(), input_shape.end());
  std::vector<int> ids;
  std::vector<std::vector<cv::dnn::MatShape>> inputs, outputs;
  net.getLayersShapes(shape, ids, inputs, outputs);
  for (std::size_t i = 0; i < ids.size() && i < inputs.size(); ++i) {
    const cv::Ptr<cv::dnn::Layer> layer = net.getLayer(ids[i]);
    if (!layer || layer->type != "BatchNorm") continue;
    const std::string_view name = model_name(layer->name);
    if (inputs[i].empty() || inputs[i][0].size() < 2) {
      return std::unexpected(fmt::format("the normalization {} takes an input without channels", name));
    }
    // Axis 1 is the channel axis: an input of [1, 4, 64, 32] wants 4 values in each blob, and 1 or
    // 8 are refused alike.
    const auto channels = static_cast<std::size_t>(inputs[i][0][1]);
    for (const cv::Mat& parameter : layer->blobs) {
      if (parameter.total() != channels) {
        return std::unexpected(fmt::format("the normalization {} holds {} values of a parameter for its {} channels",
                                           name, parameter.total(), channels));
      }
    }
  }
  return {};
}

}  // namespace ovri::quib::music::tessel::engine::model
