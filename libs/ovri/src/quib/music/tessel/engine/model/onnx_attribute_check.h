#pragma once
// The node attributes of an ONNX graph that OpenCV's importer divides by or
// sizes its buffers with, checked before it sees them. The importer trusts
// them: a Conv or ConvTranspose of group 0, or a weight with a dimension of
// 0, divides by zero (SIGFPE) while the graph is imported; a Gather or
// Squeeze (axes as an attribute) with a negative axis, a Slice with an axis
// past the input's last and a Transpose whose perm names an axis the input
// lacks read or write past the importer's own shape arrays.

#include <expected>
#include <map>
#include <string>

namespace onnx {
class GraphProto;
class ModelProto;
}  // namespace onnx

namespace ovri::quib::music::tessel::engine::model {

// Every node of the graph and of the graphs nested in it, by operator:
//  - every node has an output;
//  - Conv, ConvTranspose: group, kernel_shape, strides, dilations between 1
//    and 2^31 - 1, pads and output_padding between 0 and 2^31 - 1, and
//    output_shape from 1; as many values as the kernel has spatial axes (pads
//    twice as many); a weight stored in the model has at least 3 dimensions,
//    none of them 0, its kernel equal to kernel_shape and its first dimension
//    a multiple of group;
//  - MaxPool, AveragePool, LpPool: kernel_shape, strides, dilations, pads as
//    for a convolution;
//  - BatchNormalization, InstanceNormalization: every parameter stored in the
//    model holds at least one value;
//  - Reshape, with its shape stored in the model: values between -1 and
//    2^31 - 1 whose positive ones multiply to at most 2^31 - 1;
//  - LRN size, DepthToSpace and SpaceToDepth blocksize: from 1.
// These attributes hold integers only. ONNX's shape inference divides by
// some of them as well: run this before infer_value_ranks. The error is the
// reason text naming the node, e.g. "the attribute group of node conv (Conv)
// is 0, not between 1 and 2147483647".
std::expected<void, std::string> check_node_sizes(const onnx::GraphProto& graph);

// The number of dimensions of every value whose rank ONNX's shape inference
// can tell: graph inputs, initializers, Constant outputs and node outputs.
using ValueRanks = std::map<std::string, int>;

// Runs ONNX's shape inference over the model (errors leave values unknown)
// and collects the ranks. The model's own value_info and outputs are
// restored afterwards: the importer sees the model as it was. Only for a
// graph that check_node_sizes accepted.
ValueRanks infer_value_ranks(onnx::ModelProto& model);

// The axes of every node of the graph (not of nested graphs, which the
// importer does not read): those of Gather, GatherElements, ScatterElements,
// Scatter, Squeeze, Unsqueeze, Slice, Concat, Split, Softmax, LogSoftmax,
// Hardmax, Flatten, ArgMax, ArgMin, LpNormalization, TopK, CumSum, OneHot and
// the Reduce operators (given as an attribute or as a constant input) lie
// inside the range their input's rank allows, without repeats; Slice steps
// are not 0 and its starts, ends, axes and steps are as many; a Transpose
// perm orders all the input's axes (as many as it names when the rank is
// unknown). Gather, Squeeze and Slice axes are refused when their input's
// rank is unknown. E.g. "the attribute axis of
// node g (Gather) is 4, outside [-4, 3] for its input of rank 4".
std::expected<void, std::string> check_node_axes(const onnx::GraphProto& graph, const ValueRanks& ranks);

// Rewrites the negative axes of Gather (axis) and Squeeze (axes attribute),
// which ONNX allows and the importer misreads, as the same axes counted from
// the front. Returns how many nodes changed. Run after check_node_axes.
std::size_t normalize_negative_axes(onnx::GraphProto& graph, const ValueRanks& ranks);

}  // namespace ovri::quib::music::tessel::engine::model
