#include "quib/music/tessel/engine/model/onnx_graph.h"

#include <onnx/onnx_pb.h>
#include <string.h>

#include <climits>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "quib/music/tessel/engine/model/onnx_attribute_check.h"
#include "quib/music/tessel/engine/model/onnx_tensor_check.h"

namespace ovri::quib::music::tessel::engine::model {
namespace {

void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
}

// The weights of a parsed model are working copies of the caller's bytes.
void wipe_initializers(onnx::GraphProto& graph) {
  for (auto& tensor : *graph.mutable_initializer()) {
    wipe(*tensor.mutable_raw_data());
    auto& floats = *tensor.mutable_float_data();
    if (!floats.empty()) ::explicit_bzero(floats.mutable_data(), sizeof(float) * floats.size());
  }
}

// Wipes the model's weights when the parse leaves scope, on every path.
struct ModelWiper {
  onnx::ModelProto& model;
  ~ModelWiper() { wipe_initializers(*model.mutable_graph()); }
};

// Every input a node reads is a graph input, an initializer or the output of
// an earlier node (the order ONNX requires). The importer looks a missing name
// up without checking and crashes on it.
std::expected<void, std::string> check_node_inputs(const onnx::GraphProto& graph) {
  std::set<std::string> known;
  for (const auto& input : graph.input()) known.insert(input.name());
  for (const auto& tensor : graph.initializer()) known.insert(tensor.name());
  for (const auto& sparse : graph.sparse_initializer()) known.insert(sparse.values().name());
  for (int i = 0; i < graph.node_size(); ++i) {
    const auto& node = graph.node(i);
    for (const auto& input : node.input()) {
      if (input.empty() || known.contains(input)) continue;  // "" is an omitted optional input
      return std::unexpected(
          fmt::format("node {} ({}) reads {}, which no graph input, initializer or earlier node provides",
                      node.name().empty() ? fmt::format("#{}", i) : node.name(), node.op_type(), input));
    }
    for (const auto& output : node.output()) known.insert(output);
  }
  return {};
}

std::size_t drop_initializer_identities(onnx::GraphProto& graph) {
  std::set<std::string> initializers;
  for (const auto& tensor : graph.initializer()) initializers.insert(tensor.name());
  std::set<std::string> graph_outputs;
  for (const auto& output : graph.output()) graph_outputs.insert(output.name());

  std::map<std::string, std::string> replaced;  // Identity output -> the initializer it copies
  google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
  for (auto& node : *graph.mutable_node()) {
    if (node.op_type() == "Identity" && node.input_size() == 1 && node.output_size() == 1 &&
        initializers.contains(node.input(0)) && !graph_outputs.contains(node.output(0))) {
      replaced[node.output(0)] = node.input(0);
      continue;
    }
    kept.Add()->Swap(&node);
  }
  for (auto& node : kept) {
    for (auto& input : *node.mutable_input()) {
      if (const auto it = replaced.find(input); it != replaced.end()) input = it->second;
    }
  }
  graph.mutable_node()->Swap(&kept);
  return replaced.size();
}

}  // namespace

PreparedGraph::~PreparedGraph() { wipe(bytes); }

std::expected<PreparedGraph, std::string> prepare_onnx_graph(std::span<const std::byte> model,
                                                             const std::array<std::size_t, 4>& input_shape) {
  if (model.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("the model is larger than 2 GiB");
  onnx::ModelProto proto;
  ModelWiper wiper{proto};
  if (!proto.ParseFromArray(model.data(), static_cast<int>(model.size())) || !proto.has_graph()) {
    return std::unexpected("not an ONNX model (the protobuf message does not parse)");
  }
  auto& graph = *proto.mutable_graph();
  // The importer reads every stored tensor by its shape alone.
  if (auto checked = check_graph_tensors(graph); !checked) return std::unexpected(checked.error());
  if (auto ordered = check_node_inputs(graph); !ordered) return std::unexpected(ordered.error());

  std::set<std::string> initializers;
  for (const auto& tensor : graph.initializer()) initializers.insert(tensor.name());
  onnx::ValueInfoProto* input = nullptr;
  for (auto& candidate : *graph.mutable_input()) {
    if (!initializers.contains(candidate.name())) {
      input = &candidate;
      break;
    }
  }
  if (input == nullptr) return std::unexpected("the graph has no input");
  if (graph.output_size() == 0) return std::unexpected("the graph has no output");

  PreparedGraph prepared;
  prepared.input_name = input->name();
  prepared.output_name = graph.output(0).name();
  prepared.dropped_identities = drop_initializer_identities(graph);

  if (input->type().has_tensor_type()) {
    // An input without a shape gets the chunk's: the checks below need its rank.
    const bool shapeless = !input->type().tensor_type().has_shape();
    auto& shape = *input->mutable_type()->mutable_tensor_type()->mutable_shape();
    if (shapeless) {
      for (int d = 0; d < 4; ++d) shape.add_dim();
    }
    if (shape.dim_size() != 4) {
      return std::unexpected(
          fmt::format("the input {} has {} dimensions, the engine feeds 4", prepared.input_name, shape.dim_size()));
    }
    for (int d = 0; d < 4; ++d) {
      auto& dim = *shape.mutable_dim(d);
      if (dim.has_dim_value() && dim.dim_value() > 0) continue;
      dim.set_dim_value(static_cast<std::int64_t>(input_shape[static_cast<std::size_t>(d)]));
      ++prepared.pinned_dims;
    }
  }

  // The attributes the importer divides by or sizes its buffers with.
  if (auto checked = check_node_sizes(graph); !checked) return std::unexpected(checked.error());
  const ValueRanks ranks = infer_value_ranks(proto);
  if (auto checked = check_node_axes(graph, ranks); !checked) return std::unexpected(checked.error());
  prepared.normalized_axes = normalize_negative_axes(graph, ranks);

  if (!proto.SerializeToString(&prepared.bytes)) return std::unexpected("the rewritten graph does not serialise");
  return prepared;
}

}  // namespace ovri::quib::music::tessel::engine::model
