#include "quib/music/tessel/engine/model/onnx_attribute_check.h"

#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quib/music/tessel/engine/model/onnx_tensor_check.h"

namespace ovri::quib::music::tessel::engine::model {
namespace {

using Check = std::expected<void, std::string>;
using Values = std::vector<std::int64_t>;
using Constants = std::map<std::string, const onnx::TensorProto*>;

constexpr std::int64_t kIntMax = INT_MAX;

// Tensors whose values are known before the graph runs: initializers and
// the outputs of Constant nodes.
Constants constants_of(const onnx::GraphProto& graph) {
  Constants out;
  for (const auto& tensor : graph.initializer()) out[tensor.name()] = &tensor;
  for (const auto& node : graph.node()) {
    if (node.op_type() != "Constant" || node.output_size() != 1) continue;
    for (const auto& attribute : node.attribute()) {
      if (attribute.name() == "value" && attribute.has_t()) out[node.output(0)] = &attribute.t();
    }
  }
  return out;
}

// The values of a tensor of `T` kept as raw little-endian data or in `held`.
template <class T, class Field>
Values values_of(const onnx::TensorProto& t, const Field& held) {
  if (!t.has_raw_data()) return Values(held.begin(), held.end());
  Values out;
  const std::string& raw = t.raw_data();
  for (std::size_t i = 0; i + sizeof(T) <= raw.size(); i += sizeof(T)) {
    T v;
    std::memcpy(&v, raw.data() + i, sizeof(T));
    out.push_back(v);
  }
  return out;
}

// The values of an INT64 or INT32 tensor (its sizes already checked against
// its shape by check_graph_tensors).
std::optional<Values> int_values(const onnx::TensorProto& t) {
  if (t.data_type() == onnx::TensorProto_DataType_INT64) return values_of<std::int64_t>(t, t.int64_data());
  if (t.data_type() == onnx::TensorProto_DataType_INT32) return values_of<std::int32_t>(t, t.int32_data());
  return std::nullopt;
}

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, std::string_view name) {
  for (const auto& a : node.attribute()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

// The integers an attribute holds (its single value and its list), if it is
// there; an attribute that holds anything else (the importer would round a
// float) is refused.
std::expected<std::optional<Values>, std::string> attribute_ints(const onnx::NodeProto& node, std::string_view name,
                                                                 const std::string& what) {
  const auto* a = attribute(node, name);
  if (a == nullptr) return std::nullopt;
  if (a->has_f() || a->floats_size() > 0 || a->has_s() || a->strings_size() > 0 || a->has_t() ||
      a->tensors_size() > 0 || a->has_g() || a->graphs_size() > 0) {
    return std::unexpected(fmt::format("{} holds something other than integers", what));
  }
  Values values;
  if (a->has_i()) values.push_back(a->i());
  values.insert(values.end(), a->ints().begin(), a->ints().end());
  return values;
}

// One node under check, with the texts that name it.
struct Node {
  const onnx::NodeProto& proto;
  std::string label;
  const Constants& constants;
  const ValueRanks& ranks;

  const std::string& op() const { return proto.op_type(); }
  std::string attribute_text(std::string_view name) const {
    return fmt::format("the attribute {} of node {} ({})", name, label, op());
  }
  std::string input_text(std::string_view name) const {
    return fmt::format("the input {} of node {} ({})", name, label, op());
  }
  std::expected<std::optional<Values>, std::string> ints(std::string_view name) const {
    return attribute_ints(proto, name, attribute_text(name));
  }
  // The values of the constant input `index`, if it is there and constant.
  std::optional<Values> constant_input(int index) const {
    if (proto.input_size() <= index || proto.input(index).empty()) return std::nullopt;
    const auto it = constants.find(proto.input(index));
    if (it == constants.end()) return std::nullopt;
    return int_values(*it->second);
  }
  const onnx::TensorProto* constant_tensor(int index) const {
    if (proto.input_size() <= index) return nullptr;
    const auto it = constants.find(proto.input(index));
    return it == constants.end() ? nullptr : it->second;
  }
  // The rank of the first input, or -1 when it is unknown.
  int input_rank() const {
    if (proto.input_size() == 0) return -1;
    const auto it = ranks.find(proto.input(0));
    return it == ranks.end() ? -1 : it->second;
  }
};

// `what` "is" a single value, or "holds" one of several.
Check in_range(const std::string& what, std::span<const std::int64_t> values, std::int64_t lo, std::int64_t hi) {
  for (const std::int64_t v : values) {
    if (v < lo || v > hi) {
      return std::unexpected(
          fmt::format("{} {} {}, not between {} and {}", what, values.size() == 1 ? "is" : "holds", v, lo, hi));
    }
  }
  return {};
}

Check count_is(const std::string& what, std::size_t have, std::size_t need, std::size_t spatial) {
  if (have == need) return {};
  return std::unexpected(
      fmt::format("{} holds {} values, a kernel of {} spatial axes needs {}", what, have, spatial, need));
}

// Conv, ConvTranspose and the pools: the window's sizes, steps and padding.
Check check_window(const Node& n) {
  const bool convolution = n.op() == "Conv" || n.op() == "ConvTranspose";
  std::optional<std::size_t> spatial;
  std::vector<std::int64_t> weight_dims;
  std::string weight_name;
  if (convolution) {
    if (const auto* weight = n.constant_tensor(1)) {
      weight_name = n.proto.input(1);
      weight_dims.assign(weight->dims().begin(), weight->dims().end());
      if (weight_dims.size() < 3) {
        return std::unexpected(
            fmt::format("the weight {} of node {} ({}) has {} dimensions, a convolution needs 3 or more", weight_name,
                        n.label, n.op(), weight_dims.size()));
      }
      if (std::ranges::find(weight_dims, 0) != weight_dims.end()) {
        return std::unexpected(fmt::format("the weight {} of node {} ({}) has the shape [{}], which holds nothing",
                                           weight_name, n.label, n.op(), fmt::join(weight_dims, ", ")));
      }
      spatial = weight_dims.size() - 2;
    }
    const auto group = n.ints("group");
    if (!group) return std::unexpected(group.error());
    if (*group) {
      const Values& value = **group;
      if (auto checked = in_range(n.attribute_text("group"), value, 1, kIntMax); !checked) return checked;
      if (value.size() != 1) {
        return std::unexpected(fmt::format("{} holds {} values", n.attribute_text("group"), value.size()));
      }
      if (!weight_dims.empty() && weight_dims[0] % value[0] != 0) {
        return std::unexpected(
            fmt::format("the weight {} of node {} ({}) has {} filters, not a multiple of its group {}", weight_name,
                        n.label, n.op(), weight_dims[0], value[0]));
      }
    }
  }
  const auto kernel_shape = n.ints("kernel_shape");
  if (!kernel_shape) return std::unexpected(kernel_shape.error());
  if (const auto& kernel = *kernel_shape) {
    const std::string what = n.attribute_text("kernel_shape");
    if (auto checked = in_range(what, *kernel, 1, kIntMax); !checked) return checked;
    if (!weight_dims.empty() &&
        !std::equal(kernel->begin(), kernel->end(), weight_dims.begin() + 2, weight_dims.end())) {
      return std::unexpected(fmt::format("{} is [{}], its weight {} has the kernel [{}]", what,
                                         fmt::join(*kernel, ", "), weight_name,
                                         fmt::join(weight_dims.begin() + 2, weight_dims.end(), ", ")));
    }
    if (!spatial) spatial = kernel->size();
  }
  struct Rule {
    std::string_view name;
    std::int64_t lo;
    std::size_t per_axis;  // values per spatial axis
    bool transposed_only;
  };
  static constexpr Rule kRules[] = {
      {"strides", 1, 1, false},       {"dilations", 1, 1, false},   {"pads", 0, 2, false},
      {"output_padding", 0, 1, true}, {"output_shape", 1, 1, true},
  };
  for (const Rule& rule : kRules) {
    if (rule.transposed_only && n.op() != "ConvTranspose") continue;
    const auto held = n.ints(rule.name);
    if (!held) return std::unexpected(held.error());
    const auto& values = *held;
    if (!values) continue;
    const std::string what = n.attribute_text(rule.name);
    if (auto checked = in_range(what, *values, rule.lo, kIntMax); !checked) return checked;
    if (spatial) {
      if (auto checked = count_is(what, values->size(), *spatial * rule.per_axis, *spatial); !checked) return checked;
    }
  }
  return {};
}

// LRN, DepthToSpace, SpaceToDepth: one size from 1.
Check check_size(const Node& n, std::string_view name) {
  const auto held = n.ints(name);
  if (!held) return std::unexpected(held.error());
  if (!*held) return {};
  return in_range(n.attribute_text(name), **held, 1, kIntMax);
}

// Where an operator keeps its axes, and the range they may take.
enum class AxisRange {
  Rank,           // [-r, r - 1]
  RankInclusive,  // [-r, r]
  Grown,          // [-(r + n), r + n - 1], n the number of axes (the output's rank is r + n)
};

struct AxisRule {
  std::string_view op;
  std::string_view attribute;  // "" when only an input carries them
  int input;                   // the input that carries them (newer opsets), -1 for none
  AxisRange range;
  bool rank_required;  // the importer misreads them when they are out of range
};

constexpr AxisRule kAxisRules[] = {
    {"Gather", "axis", -1, AxisRange::Rank, true},
    {"Squeeze", "axes", 1, AxisRange::Rank, true},
    {"Slice", "axes", 3, AxisRange::Rank, true},
    {"GatherElements", "axis", -1, AxisRange::Rank, false},
    {"ScatterElements", "axis", -1, AxisRange::Rank, false},
    {"Scatter", "axis", -1, AxisRange::Rank, false},
    {"Unsqueeze", "axes", 1, AxisRange::Grown, false},
    {"Concat", "axis", -1, AxisRange::Rank, false},
    {"Split", "axis", -1, AxisRange::Rank, false},
    {"Softmax", "axis", -1, AxisRange::Rank, false},
    {"LogSoftmax", "axis", -1, AxisRange::Rank, false},
    {"Hardmax", "axis", -1, AxisRange::Rank, false},
    {"Flatten", "axis", -1, AxisRange::RankInclusive, false},
    {"ArgMax", "axis", -1, AxisRange::Rank, false},
    {"ArgMin", "axis", -1, AxisRange::Rank, false},
    {"LpNormalization", "axis", -1, AxisRange::Rank, false},
    {"TopK", "axis", -1, AxisRange::Rank, false},
    {"CumSum", "", 1, AxisRange::Rank, false},
    {"OneHot", "axis", -1, AxisRange::Grown, false},
    {"ReduceMean", "axes", 1, AxisRange::Rank, false},
    {"ReduceSum", "axes", 1, AxisRange::Rank, false},
    {"ReduceMax", "axes", 1, AxisRange::Rank, false},
    {"ReduceMin", "axes", 1, AxisRange::Rank, false},
    {"ReduceProd", "axes", 1, AxisRange::Rank, false},
    {"ReduceL1", "axes", 1, AxisRange::Rank, false},
    {"ReduceL2", "axes", 1, AxisRange::Rank, false},
    {"ReduceLogSum", "axes", 1, AxisRange::Rank, false},
    {"ReduceLogSumExp", "axes", 1, AxisRange::Rank, false},
    {"ReduceSumSquare", "axes", 1, AxisRange::Rank, false},
};

const AxisRule* axis_rule(std::string_view op) {
  for (const AxisRule& rule : kAxisRules) {
    if (rule.op == op) return &rule;
  }
  return nullptr;
}

// The axes a node names and the text that names where they are.
struct Axes {
  Values values;
  std::string what;
};

std::expected<std::optional<Axes>, std::string> axes_of(const Node& n, const AxisRule& rule) {
  if (!rule.attribute.empty()) {
    const auto held = n.ints(rule.attribute);
    if (!held) return std::unexpected(held.error());
    if (*held) return Axes{**held, n.attribute_text(rule.attribute)};
  }
  if (rule.input >= 0) {
    if (auto values = n.constant_input(rule.input)) {
      return Axes{*values, n.input_text(n.proto.input(rule.input))};
    }
  }
  return std::nullopt;
}

Check check_axes(const Node& n, const AxisRule& rule) {
  const auto found = axes_of(n, rule);
  if (!found) return std::unexpected(found.error());
  const auto& axes = *found;
  if (!axes) return {};
  const int rank = n.input_rank();
  if (rank < 0) {
    if (!rule.rank_required) return {};
    return std::unexpected(fmt::format(
        "the rank of the input of node {} ({}) is unknown, so its axes cannot be checked", n.label, n.op()));
  }
  std::int64_t count = rank;
  if (rule.range == AxisRange::Grown) count += static_cast<std::int64_t>(axes->values.size());
  const std::int64_t lo = -count;
  const std::int64_t hi = rule.range == AxisRange::RankInclusive ? count : count - 1;
  std::set<std::int64_t> seen;
  for (const std::int64_t v : axes->values) {
    if (v < lo || v > hi) {
      return std::unexpected(fmt::format("{} {} {}, outside [{}, {}] for its input of rank {}", axes->what,
                                         axes->values.size() == 1 ? "is" : "holds", v, lo, hi, rank));
    }
    if (!seen.insert(v < 0 ? v + count : v).second) {
      return std::unexpected(fmt::format("{} names the axis {} twice", axes->what, v));
    }
  }
  return {};
}

// Slice: no step of 0, and as many starts, ends, axes and steps.
Check check_slice(const Node& n) {
  if (const auto steps = n.constant_input(4)) {
    if (std::ranges::find(*steps, 0) != steps->end()) {
      return std::unexpected(fmt::format("{} holds a step of 0", n.input_text(n.proto.input(4))));
    }
  }
  std::optional<std::size_t> length;
  for (int input = 1; input <= 4; ++input) {
    const auto values = n.constant_input(input);
    if (!values) continue;
    if (length && *length != values->size()) {
      return std::unexpected(fmt::format("{} holds {} values, the inputs before it {}",
                                         n.input_text(n.proto.input(input)), values->size(), *length));
    }
    length = values->size();
  }
  const int rank = n.input_rank();
  if (length && rank >= 0 && *length > static_cast<std::size_t>(rank)) {
    return std::unexpected(
        fmt::format("node {} (Slice) slices {} axes of an input of rank {}", n.label, *length, rank));
  }
  return {};
}

// Transpose: perm orders all of the input's axes (its own number of them
// when the input's rank is unknown: the importer refuses a perm of another
// length than the rank, not one that names an axis past its own length).
Check check_transpose(const Node& n) {
  const auto held = n.ints("perm");
  if (!held) return std::unexpected(held.error());
  const auto& perm = *held;
  if (!perm) return {};
  const int known = n.input_rank();
  const auto rank = known >= 0 ? static_cast<std::size_t>(known) : perm->size();
  const std::string what = n.attribute_text("perm");
  Values sorted = *perm;
  std::ranges::sort(sorted);
  bool order = sorted.size() == rank;
  for (std::size_t i = 0; order && i < sorted.size(); ++i) order = sorted[i] == static_cast<std::int64_t>(i);
  if (!order) {
    return std::unexpected(
        fmt::format("{} is [{}], not an order of the {} axes of its input", what, fmt::join(*perm, ", "), rank));
  }
  return {};
}

// The checks that need no ranks; ONNX's own shape inference divides by
// some of these values too, so they come before it.
// BatchNormalization (scale, bias, mean, var) and InstanceNormalization
// (scale, bias): the importer reads each parameter stored in the model from
// its first value on, also from one that holds none.
Check check_parameters(const Node& n) {
  for (int i = 1; i < n.proto.input_size(); ++i) {
    const onnx::TensorProto* parameter = n.constant_tensor(i);
    if (parameter == nullptr || std::ranges::find(parameter->dims(), 0) == parameter->dims().end()) continue;
    return std::unexpected(fmt::format("{} holds no values", n.input_text(n.proto.input(i))));
  }
  return {};
}

// Reshape with a stored shape: the importer multiplies its values to size
// the output and divides by the product, so each value lies in [-1, 2^31 - 1]
// (0 keeps the input's dimension, -1 is inferred) and the product of the
// positive ones is at most 2^31 - 1 (one that overflows to 0 divides by zero).
Check check_reshape(const Node& n) {
  const auto shape = n.constant_input(1);
  if (!shape) return {};
  const std::string what = n.input_text(n.proto.input(1));
  if (auto checked = in_range(what, *shape, -1, kIntMax); !checked) return checked;
  std::int64_t product = 1;
  for (const std::int64_t v : *shape) {
    if (v <= 0) continue;
    if (product > kIntMax / v) {
      return std::unexpected(fmt::format("{} is [{}], more than {} elements", what, fmt::join(*shape, ", "), kIntMax));
    }
    product *= v;
  }
  return {};
}

Check check_node_sizes(const Node& n) {
  const std::string& op = n.op();
  if (n.proto.output_size() == 0) {
    return std::unexpected(fmt::format("node {} ({}) has no output", n.label, op));
  }
  if (op == "Conv" || op == "ConvTranspose" || op == "MaxPool" || op == "AveragePool" || op == "LpPool") {
    return check_window(n);
  }
  if (op == "BatchNormalization" || op == "InstanceNormalization") return check_parameters(n);
  if (op == "Reshape") return check_reshape(n);
  if (op == "LRN") return check_size(n, "size");
  if (op == "DepthToSpace" || op == "SpaceToDepth") return check_size(n, "blocksize");
  return {};
}

Check check_node_axes(const Node& n) {
  const std::string& op = n.op();
  if (op == "Transpose") return check_transpose(n);
  const AxisRule* rule = axis_rule(op);
  if (rule == nullptr) return {};
  if (auto checked = check_axes(n, *rule); !checked) return checked;
  if (op == "Slice") return check_slice(n);
  return {};
}

int shape_rank(const onnx::ValueInfoProto& value) {
  if (!value.type().has_tensor_type() || !value.type().tensor_type().has_shape()) return -1;
  return value.type().tensor_type().shape().dim_size();
}

}  // namespace

ValueRanks infer_value_ranks(onnx::ModelProto& model) {
  auto& graph = *model.mutable_graph();
  google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> value_info = graph.value_info();
  google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> outputs = graph.output();
  try {
    // Errors of single nodes leave their outputs unknown (the default mode).
    // With data propagation: the shapes that Shape, Gather and Concat compute
    // for a Reshape give its output's rank.
    onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(),
                                       onnx::ShapeInferenceOptions(false, 0, true));
  } catch (const std::exception&) {
    // Nothing inferred: the ranks of the inputs and constants remain.
  }
  ValueRanks ranks;
  const auto note = [&](const onnx::ValueInfoProto& value) {
    if (const int rank = shape_rank(value); rank >= 0) ranks[value.name()] = rank;
  };
  for (const auto& value : graph.input()) note(value);
  for (const auto& value : graph.value_info()) note(value);
  for (const auto& value : graph.output()) note(value);
  for (const auto& [name, tensor] : constants_of(graph)) ranks[name] = tensor->dims_size();
  graph.mutable_value_info()->Swap(&value_info);
  graph.mutable_output()->Swap(&outputs);
  return ranks;
}

std::expected<void, std::string> check_node_sizes(const onnx::GraphProto& graph) {
  const Constants constants = constants_of(graph);
  const ValueRanks no_ranks;
  for (int i = 0; i < graph.node_size(); ++i) {
    const auto& node = graph.node(i);
    // Shape inference reads the graphs nested in a node too.
    for (const auto& a : node.attribute()) {
      if (a.has_g()) {
        if (auto checked = check_node_sizes(a.g()); !checked) return checked;
      }
      for (const auto& nested : a.graphs()) {
        if (auto checked = check_node_sizes(nested); !checked) return checked;
      }
    }
    if (!node.domain().empty() && node.domain() != "ai.onnx") continue;
    if (auto checked = check_node_sizes(Node{node, node_text(node, i), constants, no_ranks}); !checked) return checked;
  }
  return {};
}

std::expected<void, std::string> check_node_axes(const onnx::GraphProto& graph, const ValueRanks& ranks) {
  const Constants constants = constants_of(graph);
  for (int i = 0; i < graph.node_size(); ++i) {
    const auto& node = graph.node(i);
    if (!node.domain().empty() && node.domain() != "ai.onnx") continue;
    if (auto checked = check_node_axes(Node{node, node_text(node, i), constants, ranks}); !checked) return checked;
  }
  return {};
}

std::size_t normalize_negative_axes(onnx::GraphProto& graph, const ValueRanks& ranks) {
  std::size_t changed = 0;
  for (auto& node : *graph.mutable_node()) {
    const bool gather = node.op_type() == "Gather";
    if ((!gather && node.op_type() != "Squeeze") || node.input_size() == 0) continue;
    const auto rank = ranks.find(node.input(0));
    if (rank == ranks.end()) continue;
    bool touched = false;
    for (auto& a : *node.mutable_attribute()) {
      if (a.name() != (gather ? "axis" : "axes")) continue;
      if (a.has_i() && a.i() < 0) {
        a.set_i(a.i() + rank->second);
        touched = true;
      }
      for (auto& v : *a.mutable_ints()) {
        if (v < 0) {
          v += rank->second;
          touched = true;
        }
      }
    }
    if (touched) ++changed;
  }
  return changed;
}

}  // namespace ovri::quib::music::tessel::engine::model
