#pragma once
// Keymapped weight loading: a safetensors file in memory becomes a map from
// tensor name to tensor on the compute device; stored names "p{n}" take entry n
// of a keymap supplied by the caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ovri::quib::music::tessel {

// Where the weights live and the forward passes run. Metal is not available on
// this platform, so `choose_device` answers Cpu.
enum class Device { Cpu, Mps };
Device choose_device();
std::string_view device_name(Device device);

// Owns the loaded tensors (opaque: the tensor type stays out of public headers).
class WeightMap {
 public:
  struct Impl;
  WeightMap();
  ~WeightMap();
  WeightMap(WeightMap&&) noexcept;
  WeightMap& operator=(WeightMap&&) noexcept;

  std::size_t size() const;
  bool contains(std::string_view name) const;
  // Shape of the tensor stored under `name`, if any.
  std::optional<std::vector<std::int64_t>> shape(std::string_view name) const;

  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Log texts of one engine's load.
struct LoadTexts {
  std::string_view target;  // log target
  std::string_view start;   // info
  std::string_view detail;  // debug
  std::string_view ready;   // info
};

// Resolves a stored name: "p" followed by an unsigned 64-bit decimal (one
// optional "+", digits only) is a keymap index; other names stand as they are.
std::optional<std::uint64_t> keymap_index(std::string_view stored_name);

// Splits keymap text on LF (no trailing LF expected; a trailing one adds no entry).
std::vector<std::string> split_keymap(std::string_view text);

// The keymapped load. F16 and BF16 tensors are widened to F32 so the F32
// forward passes can use them. Errors: "SafeTensors parse error: {}",
// "Tensor {}: {}", "Unsupported dtype {} for {}",
// "Key {} index {} exceeds keymap length {}".
common::Result<WeightMap> load_keymapped_weights(std::span<const std::byte> bytes, Device device,
                                                 std::span<const std::string> keymap, const LoadTexts& texts);

}  // namespace ovri::quib::music::tessel
