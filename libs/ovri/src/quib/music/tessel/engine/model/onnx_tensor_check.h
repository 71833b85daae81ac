#pragma once
// The stored tensors of an ONNX graph, checked before OpenCV's importer sees
// them. The importer trusts every tensor's shape: it copies shape x element
// size bytes out of whatever data the tensor holds (reading past the end of a
// short one) and divides by dimensions of weights it could not read (a
// weight kept in an external file arrives empty).

#include <expected>
#include <string>

namespace onnx {
class GraphProto;
class NodeProto;
}  // namespace onnx

namespace ovri::quib::music::tessel::engine::model {

// Every initializer, sparse initializer and tensor-valued node attribute of
// the graph and of the graphs nested in its nodes must:
//  - keep its data inside the model (no external data),
//  - have a known element type,
//  - have dimensions between 0 and 2^31 - 1 whose product (and that product
//    times the element size) fits 64 bits,
//  - hold exactly that many elements: raw data of shape x element size bytes,
//    or as many values in the element type's own field (two per complex
//    element), and values in no other field.
// The error is the reason text naming the first offending tensor, e.g.
// "the initializer w holds 8 bytes of data, its shape [1, 4, 2, 3] of FLOAT
// needs 96".
std::expected<void, std::string> check_graph_tensors(const onnx::GraphProto& graph);

// How the reasons name a node: its name, else its first output, else
// "#{index}" (its place in the graph).
std::string node_text(const onnx::NodeProto& node, int index);

}  // namespace ovri::quib::music::tessel::engine::model
