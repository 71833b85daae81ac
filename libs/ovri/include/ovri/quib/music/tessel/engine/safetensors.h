#pragma once
// Reader of the safetensors format: an 8-byte little-endian header length, a
// JSON header mapping each tensor name to its element type, shape and data
// offsets, then the raw little-endian tensor data. The reader validates the
// whole header up front and then hands out borrowed views of the data.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ovri/quib/music/tessel/engine/file_bytes.h"

namespace ovri::quib::music::tessel::engine {

// Element types as the format spells them.
enum class Dtype {
  BOOL,
  F4,
  F6_E2M3,
  F6_E3M2,
  U8,
  I8,
  F8_E5M2,
  F8_E4M3,
  F8_E8M0,
  I16,
  U16,
  F16,
  BF16,
  I32,
  U32,
  F32,
  F64,
  I64,
  U64,
  C64,
};

std::string_view dtype_name(Dtype dtype);
std::optional<Dtype> parse_dtype(std::string_view name);
// Size of one element in bits (4 for F4, 6 for the F6 types).
std::size_t dtype_bits(Dtype dtype);

struct TensorView {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<std::uint64_t> shape;
  std::span<const std::byte> data;  // borrowed from the reader's bytes
  std::uint64_t element_count() const;
};

class SafetensorsFile {
 public:
  // Parses bytes that the caller keeps alive for the life of the reader.
  static common::Result<SafetensorsFile> parse(std::span<const std::byte> bytes);
  // Reads the whole file (FileBytes: a FIFO or folder is refused, a file that
  // shrinks while it is read fails) and parses it; the bytes live with the
  // reader. Errors: "cannot read {path}: {reason}" (kind "io" or
  // "not_regular_file"), then the parse errors.
  static common::Result<SafetensorsFile> open(const std::filesystem::path& path);

  SafetensorsFile(SafetensorsFile&&) noexcept;
  SafetensorsFile& operator=(SafetensorsFile&&) noexcept;
  ~SafetensorsFile();

  // Tensors in the order of their data offsets.
  const std::vector<TensorView>& tensors() const { return tensors_; }
  // The tensor stored under exactly `name`, or an error naming it.
  common::Result<TensorView> tensor(std::string_view name) const;
  // The optional "__metadata__" string map.
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  // The whole file's bytes (borrowed, or read by open).
  std::span<const std::byte> bytes() const { return bytes_; }

 private:
  SafetensorsFile() = default;

  std::unique_ptr<FileBytes> held_;
  std::span<const std::byte> bytes_;
  std::vector<TensorView> tensors_;
  std::map<std::string, std::string> metadata_;
};

}  // namespace ovri::quib::music::tessel::engine
