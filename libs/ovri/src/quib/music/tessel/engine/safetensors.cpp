/*
 * Parses a safetensors buffer into typed views without copying the tensor data. The bytes are an
 * 8-byte length, a JSON header of that length and the data section; parse checks each header entry
 * by itself and then checks that the entries together tile the data section. A parsed file borrows
 * the buffer it was given, while open reads the file itself and keeps the bytes alive together
 * with the views.
 */
#include "ovri/quib/music/tessel/engine/safetensors.h"

#include "ovri/quib/music/tessel/engine/file_bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace ovri::quib::music::tessel::engine {

namespace {

// Sizes are kept in bits because some element types are smaller than a byte.
struct DtypeInfo {
  Dtype dtype;
  std::string_view name;
  std::size_t bits;
};

constexpr std::array<DtypeInfo, 20> kDtypes{{
    {Dtype::BOOL, "BOOL", 8},       {Dtype::F4, "F4", 4},           {Dtype::F6_E2M3, "F6_E2M3", 6},
    {Dtype::F6_E3M2, "F6_E3M2", 6}, {Dtype::U8, "U8", 8},           {Dtype::I8, "I8", 8},
    {Dtype::F8_E5M2, "F8_E5M2", 8}, {Dtype::F8_E4M3, "F8_E4M3", 8}, {Dtype::F8_E8M0, "F8_E8M0", 8},
    {Dtype::I16, "I16", 16},        {Dtype::U16, "U16", 16},        {Dtype::F16, "F16", 16},
    {Dtype::BF16, "BF16", 16},      {Dtype::I32, "I32", 32},        {Dtype::U32, "U32", 32},
    {Dtype::F32, "F32", 32},        {Dtype::F64, "F64", 64},        {Dtype::I64, "I64", 64},
    {Dtype::U64, "U64", 64},        {Dtype::C64, "C64", 64},
}};

// The largest header we accept, as the format's reference reader does.
constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

// A value that is not in the table gets the first row, so the function can always return a
// reference.
const DtypeInfo& info(Dtype dtype) {
  for (const auto& d : kDtypes) {
    if (d.dtype == dtype) return d;
  }
  return kDtypes[0];
}

// Accepts whole numbers from 0 upwards. Negative numbers, floats such as 2.0 and other JSON types
// give no value, which parse reports as an error.
std::optional<std::uint64_t> as_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view dtype_name(Dtype dtype) { return info(dtype).name; }
std::size_t dtype_bits(Dtype dtype) { return info(dtype).bits; }

std::optional<Dtype> parse_dtype(std::string_view name) {
  for (const auto& d : kDtypes) {
    if (d.name == name) return d.dtype;
  }
  return std::nullopt;
}

// An empty shape is a scalar and counts 1. The product is not checked here; parse has already
// refused shapes whose count overflows.
std::uint64_t TensorView::element_count() const {
  std::uint64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

SafetensorsFile::SafetensorsFile(SafetensorsFile&&) noexcept = default;
SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&&) noexcept = default;
SafetensorsFile::~SafetensorsFile() = default;

// The views point into the given bytes, so these must outlive the returned file and any view
// copied from it.
common::Result<SafetensorsFile> SafetensorsFile::parse(std::span<const std::byte> bytes) {
  if (bytes.size() < 8) {
    return common::fail(fmt::format("header too small: the file holds {} bytes, fewer than 8", bytes.size()));
  }
  std::uint64_t header_len = 0;
  // The length is little-endian, so the loop begins with the highest byte: the bytes 16, 1 and six
  // zeros give 1 * 256 + 16 = 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | std::to_integer<std::uint64_t>(bytes[i]);
  if (header_len > kMaxHeaderBytes) {
    return common::fail(fmt::format("header too large: {} bytes", header_len));
  }
  // Compared by subtraction, which cannot wrap after the size check above.
  if (header_len > bytes.size() - 8) {
    return common::fail(
        fmt::format("invalid header length {}: the file holds {} bytes after it", header_len, bytes.size() - 8));
  }
  const char* header_begin = reinterpret_cast<const char*>(bytes.data() + 8);
  // With exceptions turned off, a syntax error comes back as a discarded value.
  const auto header = nlohmann::json::parse(header_begin, header_begin + header_len, nullptr, false);
  if (header.is_discarded()) return common::fail("invalid header: not valid JSON");
  if (!header.is_object()) return common::fail("invalid header: not a JSON object");

  SafetensorsFile file;
  file.bytes_ = bytes;
  const auto data = bytes.subspan(8 + header_len);
  struct Range {
    std::uint64_t begin, end;
    std::size_t index;
  };
  std::vector<Range> ranges;

  for (const auto& [name, entry] : header.items()) {
    // This key is reserved for string pairs and describes no tensor.
    if (name == "__metadata__") {
      if (!entry.is_object()) return common::fail("invalid header: __metadata__ is not a JSON object");
      for (const auto& [key, value] : entry.items()) {
        if (!value.is_string()) return common::fail(fmt::format("invalid header: metadata {} is not a string", key));
        file.metadata_[key] = value.get<std::string>();
      }
      continue;
    }
    if (!entry.is_object()) return common::fail(fmt::format("invalid tensor info for {}: not a JSON object", name));
    const auto dtype_it = entry.find("dtype");
    const auto shape_it = entry.find("shape");
    const auto offsets_it = entry.find("data_offsets");
    if (dtype_it == entry.end() || !dtype_it->is_string()) {
      return common::fail(fmt::format("invalid tensor info for {}: missing dtype", name));
    }
    const auto dtype = parse_dtype(dtype_it->get_ref<const std::string&>());
    if (!dtype) {
      return common::fail(
          fmt::format("invalid tensor info for {}: unknown dtype {}", name, dtype_it->get_ref<const std::string&>()));
    }
    if (shape_it == entry.end() || !shape_it->is_array()) {
      return common::fail(fmt::format("invalid tensor info for {}: missing shape", name));
    }
    if (offsets_it == entry.end() || !offsets_it->is_array() || offsets_it->size() != 2) {
      return common::fail(fmt::format("invalid tensor info for {}: data_offsets must be two integers", name));
    }
    TensorView view;
    view.name = name;
    view.dtype = *dtype;
    // Starts at 1, so an empty shape needs the bytes of one element.
    std::uint64_t count = 1;
    for (const auto& d : *shape_it) {
      const auto dim = as_u64(d);
      if (!dim)
        return common::fail(fmt::format("invalid tensor info for {}: shape must hold non-negative integers", name));
      if (__builtin_mul_overflow(count, *dim, &count)) {
        return common::fail(fmt::format("invalid tensor info for {}: element count overflows", name));
      }
      view.shape.push_back(*dim);
    }
    const auto begin = as_u64((*offsets_it)[0]);
    const auto end = as_u64((*offsets_it)[1]);
    if (!begin || !end) {
      return common::fail(fmt::format("invalid tensor info for {}: data_offsets must be two integers", name));
    }
    std::uint64_t bits = 0;
    // For the 4-bit F4, a shape of [3] needs 12 bits and is refused, while [4] needs 16 bits,
    // which is 2 bytes.
    if (__builtin_mul_overflow(count, dtype_bits(*dtype), &bits) || bits % 8 != 0) {
      return common::fail(fmt::format("invalid tensor info for {}: shape does not fill whole bytes", name));
    }
    // Together the two tests bound both offsets, and they keep the subtraction below from
    // wrapping.
    if (*end < *begin || *end > data.size()) {
      return common::fail(fmt::format("invalid offsets for tensor {}: [{}, {}) outside the {} data bytes", name, *begin,
                                      *end, data.size()));
    }
    if (*end - *begin != bits / 8) {
      return common::fail(fmt::format("invalid tensor info for {}: {} data bytes, but dtype and shape need {}", name,
                                      *end - *begin, bits / 8));
    }
    view.data = data.subspan(*begin, *end - *begin);
    // Remembers the tensor's place in header order, so that sorting the ranges does not lose track
    // of it.
    ranges.push_back({*begin, *end, file.tensors_.size()});
    file.tensors_.push_back(std::move(view));
  }

  // The data section must be covered exactly once, without gaps or overlaps.
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
  // Sorting by end as a second key puts an empty tensor before a filled one with the same start:
  // [0, 0) and then [0, 8) passes, the reverse order would not.
  std::uint64_t expected = 0;
  std::vector<TensorView> ordered;
  ordered.reserve(ranges.size());
  for (const auto& r : ranges) {
    // After [0, 8) the next range has to start at 8; a start of 4 would be an overlap, and 12 a
    // gap.
    if (r.begin != expected) {
      return common::fail(fmt::format("invalid offsets for tensor {}: starts at {}, expected {}",
                                      file.tensors_[r.index].name, r.begin, expected));
    }
    expected = r.end;
    ordered.push_back(std::move(file.tensors_[r.index]));
  }
  // Catches data bytes left over after the last tensor.
  if (expected != data.size()) {
    return common::fail(
        fmt::format("metadata incomplete buffer: tensors cover {} of {} data bytes", expected, data.size()));
  }
  // From here on the tensors are in the order of their data, not of the header.
  file.tensors_ = std::move(ordered);
  return file;
}

common::Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  auto read = FileBytes::read(path);
  if (!read) {
    return common::fail(
        common::Error{read.error().kind, fmt::format("cannot read {}: {}", path.string(), read.error().message)});
  }
  // The bytes are moved to the heap before parsing, so the object that holds them keeps its
  // address when the parsed file is moved.
  auto held = std::make_unique<FileBytes>(std::move(*read));
  auto parsed = parse(held->bytes());
  if (!parsed) return parsed;
  // Hands the bytes to the file whose views point into them.
  parsed->held_ = std::move(held);
  return parsed;
}

// Searches the tensors one by one and returns a copy of the view. Its data still points into the
// file's bytes and must not outlive them.
common::Result<TensorView> SafetensorsFile::tensor(std::string_view name) const {
  for (const auto& t : tensors_) {
    if (t.name == name) return t;
  }
  return common::fail(fmt::format("tensor not found: {}", name), "not_found");
}

}  // namespace ovri::quib::music::tessel::engine
