#pragma once
// The graph rewrites that let OpenCV's ONNX importer take what PyTorch exports.

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace ovri::quib::music::tessel::engine::model {

struct PreparedGraph {
  std::string bytes;        // the rewritten model, serialised; wiped by the destructor
  std::string input_name;   // the first graph input that is not an initializer
  std::string output_name;  // the first graph output
  std::size_t dropped_identities = 0;
  std::size_t pinned_dims = 0;
  std::size_t normalized_axes = 0;  // nodes whose negative axes were rewritten

  PreparedGraph() = default;
  PreparedGraph(PreparedGraph&&) noexcept = default;
  PreparedGraph& operator=(PreparedGraph&&) noexcept = default;
  ~PreparedGraph();
};

// Parses the model, checks every stored tensor (check_graph_tensors) and that
// every node reads only names defined before it, and rewrites it: Identity
// nodes whose only input is an initializer are dropped and their users rewired
// to the initializer (an Identity that is itself a graph output stays); every
// dimension of the first input that has no fixed value is set from
// `input_shape` (an input without a shape gets all four). Then the node
// attributes are checked (check_node_sizes, then check_node_axes against the
// ranks ONNX's shape inference finds) and negative Gather and Squeeze axes are
// counted from the front (normalize_negative_axes). Errors are the reason text ("not
// an ONNX model", "the graph has no input", a check's text, ...).
std::expected<PreparedGraph, std::string> prepare_onnx_graph(std::span<const std::byte> model,
                                                             const std::array<std::size_t, 4>& input_shape);

}  // namespace ovri::quib::music::tessel::engine::model
