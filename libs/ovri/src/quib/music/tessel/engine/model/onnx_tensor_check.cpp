/*
 * Walks a graph and the graphs nested in its node attributes and compares the data each stored
 * tensor holds with what its shape and element type call for. check_graph visits initializers and
 * nodes; check_node visits the tensors and subgraphs in a node's attributes and calls check_graph
 * again for the latter. Both lead to check_tensor, which does the actual comparison from the
 * kElementTypes table. The first mismatch stops the walk and travels back up as text; the graph is
 * not changed.
 */
#include "quib/music/tessel/engine/model/onnx_tensor_check.h"

#include <onnx/onnx_pb.h>

#include <array>
#include <climits>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ovri::quib::music::tessel::engine::model {
namespace {

using Check = std::expected<void, std::string>;

// The repeated field an element type keeps its values in when it has no raw data.
enum class Field { Float, Int32, Int64, Double, Uint64, String };

// One row of kElementTypes. COMPLEX64 shows why both counts exist: an element takes 8 bytes of raw
// data but two entries of the float list.
struct ElementType {
  std::string_view name;
  std::size_t bytes;  // per element in raw data; 0: raw data is not allowed
  Field field;
  std::size_t values_per_element;  // in `field`
};

// Indexed by onnx::TensorProto::DataType (1 ... 16).
constexpr std::array<ElementType, 17> kElementTypes = {{
    {"UNDEFINED", 0, Field::Float, 0},
    {"FLOAT", 4, Field::Float, 1},
    {"UINT8", 1, Field::Int32, 1},
    {"INT8", 1, Field::Int32, 1},
    {"UINT16", 2, Field::Int32, 1},
    {"INT16", 2, Field::Int32, 1},
    {"INT32", 4, Field::Int32, 1},
    {"INT64", 8, Field::Int64, 1},
    {"STRING", 0, Field::String, 1},
    {"BOOL", 1, Field::Int32, 1},
    {"FLOAT16", 2, Field::Int32, 1},
    {"DOUBLE", 8, Field::Double, 1},
    {"UINT32", 4, Field::Uint64, 1},
    {"UINT64", 8, Field::Uint64, 1},
    {"COMPLEX64", 8, Field::Float, 2},
    {"COMPLEX128", 16, Field::Double, 2},
    {"BFLOAT16", 2, Field::Int32, 1},
}};

std::size_t field_size(const onnx::TensorProto& t, Field field) {
  switch (field) {
    case Field::Float:
      return static_cast<std::size_t>(t.float_data_size());
    case Field::Int32:
      return static_cast<std::size_t>(t.int32_data_size());
    case Field::Int64:
      return static_cast<std::size_t>(t.int64_data_size());
    case Field::Double:
      return static_cast<std::size_t>(t.double_data_size());
    case Field::Uint64:
      return static_cast<std::size_t>(t.uint64_data_size());
    case Field::String:
      return static_cast<std::size_t>(t.string_data_size());
  }
  return 0;
}

// Lists every Field once; check_tensor scans it for values in the wrong list, so a new Field must
// be added here too.
constexpr std::array<Field, 6> kFields = {Field::Float,  Field::Int32,  Field::Int64,
                                          Field::Double, Field::Uint64, Field::String};

std::string shape_text(const onnx::TensorProto& t) { return fmt::format("[{}]", fmt::join(t.dims(), ", ")); }

// Works out the element count, then the bytes or list entries it needs, and demands exactly that
// many. A FLOAT tensor of shape [2, 3] has 6 elements and must hold 24 raw bytes or 6 floats. The
// argument what names the tensor in the error text.
Check check_tensor(const onnx::TensorProto& t, const std::string& what) {
  if (t.data_location() == onnx::TensorProto_DataLocation_EXTERNAL || t.external_data_size() > 0) {
    // Models arrive as bytes or as a file in the shared temporary folder:
    // there is no folder a reference could be trusted to resolve against.
    return std::unexpected(fmt::format("{} keeps its data in an external file, which is not supported", what));
  }
  const int type_code = t.data_type();
  // Rejects UNDEFINED (0) too, and keeps the table index below in range.
  if (type_code <= 0 || static_cast<std::size_t>(type_code) >= kElementTypes.size()) {
    return std::unexpected(fmt::format("{} has the unsupported element type {}", what, type_code));
  }
  const ElementType& type = kElementTypes[static_cast<std::size_t>(type_code)];

  // Starts at 1 so that a scalar, which has no dimensions, counts as one element; a dimension of 0
  // makes the count 0, and the tensor must then hold no values.
  std::size_t elements = 1;
  for (const std::int64_t d : t.dims()) {
    if (d < 0) return std::unexpected(fmt::format("{} has the negative dimension {}", what, d));
    if (d > INT_MAX) return std::unexpected(fmt::format("{} has the dimension {}, more than {}", what, d, INT_MAX));
    if (__builtin_mul_overflow(elements, static_cast<std::size_t>(d), &elements)) {
      return std::unexpected(fmt::format("{} has the shape {}, too many elements to address", what, shape_text(t)));
    }
  }
  std::size_t raw_bytes = 0, values = 0;
  // A count that fits can still overflow here: with a 64-bit size_t, the FLOAT shape [1073741824,
  // 1073741824, 4] has 2^62 elements and needs 2^64 bytes.
  if (__builtin_mul_overflow(elements, type.bytes, &raw_bytes) ||
      __builtin_mul_overflow(elements, type.values_per_element, &values)) {
    return std::unexpected(fmt::format("{} has the shape {}, too many elements to address", what, shape_text(t)));
  }

  // Values in a field the importer does not read for this type, or in two places.
  std::size_t holders = t.has_raw_data() ? 1 : 0;
  for (const Field field : kFields) {
    if (field_size(t, field) == 0) continue;
    if (field != type.field) {
      return std::unexpected(
          fmt::format("{} of {} holds values in a field its element type does not use", what, type.name));
    }
    ++holders;
  }
  if (holders > 1) return std::unexpected(fmt::format("{} holds its values both as raw data and in a list", what));

  if (t.has_raw_data()) {
    // STRING is the only type with 0 bytes that gets here; its raw_bytes is 0 for each shape, so
    // the size test alone would pass an empty raw field.
    if (type.bytes == 0) return std::unexpected(fmt::format("{} of {} holds raw data", what, type.name));
    if (t.raw_data().size() != raw_bytes) {
      return std::unexpected(fmt::format("{} holds {} bytes of data, its shape {} of {} needs {}", what,
                                         t.raw_data().size(), shape_text(t), type.name, raw_bytes));
    }
    return {};
  }
  // Without raw data the type's own list must hold all the values; a tensor with no data at all
  // passes only when its shape has 0 elements.
  const std::size_t held = field_size(t, type.field);
  if (held != values) {
    return std::unexpected(
        fmt::format("{} holds {} values, its shape {} of {} needs {}", what, held, shape_text(t), type.name, values));
  }
  return {};
}

Check check_sparse(const onnx::SparseTensorProto& s, const std::string& what) {
  if (auto checked = check_tensor(s.values(), "the values of " + what); !checked) return checked;
  return check_tensor(s.indices(), "the indices of " + what);
}

Check check_graph(const onnx::GraphProto& graph);

// Goes by which fields are present, not by the attribute's declared type, so a tensor under
// another type is checked too. The index serves only the error text, for a node that has no name.
Check check_node(const onnx::NodeProto& node, int index) {
  for (const auto& attribute : node.attribute()) {
    const std::string what =
        fmt::format("the attribute {} of node {} ({})", attribute.name(), node_text(node, index), node.op_type());
    if (attribute.has_t()) {
      if (auto checked = check_tensor(attribute.t(), what); !checked) return checked;
    }
    for (const auto& tensor : attribute.tensors()) {
      if (auto checked = check_tensor(tensor, what); !checked) return checked;
    }
    if (attribute.has_sparse_tensor()) {
      if (auto checked = check_sparse(attribute.sparse_tensor(), what); !checked) return checked;
    }
    for (const auto& sparse : attribute.sparse_tensors()) {
      if (auto checked = check_sparse(sparse, what); !checked) return checked;
    }
    if (attribute.has_g()) {
      if (auto checked = check_graph(attribute.g()); !checked) return checked;
    }
    for (const auto& nested : attribute.graphs()) {
      if (auto checked = check_graph(nested); !checked) return checked;
    }
  }
  return {};
}

// Nesting is bounded by the protobuf parser's recursion limit.
Check check_graph(const onnx::GraphProto& graph) {
  for (const auto& tensor : graph.initializer()) {
    if (auto checked = check_tensor(tensor, "the initializer " + tensor.name()); !checked) return checked;
  }
  for (const auto& sparse : graph.sparse_initializer()) {
    if (auto checked = check_sparse(sparse, "the sparse initializer " + sparse.values().name()); !checked) {
      return checked;
    }
  }
  for (int i = 0; i < graph.node_size(); ++i) {
    if (auto checked = check_node(graph.node(i), i); !checked) return checked;
  }
  return {};
}

}  // namespace

// The first output is the next best name; a node with neither is called by its position in its own
// graph, e.g. "#3" for index 3.
std::string node_text(const onnx::NodeProto& node, int index) {
  if (!node.name().empty()) return node.name();
  if (node.output_size() > 0 && !node.output(0).empty()) return node.output(0);
  return fmt::format("#{}", index);
}

std::expected<void, std::string> check_graph_tensors(const onnx::GraphProto& graph) { return check_graph(graph); }

}  // namespace ovri::quib::music::tessel::engine::model
