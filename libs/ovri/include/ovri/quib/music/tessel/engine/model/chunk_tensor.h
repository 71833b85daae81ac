#pragma once
// A network's input or output for one chunk: a 4-D array of 32-bit floats in
// row-major order.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <vector>

namespace ovri::quib::music::tessel::engine::model {

// The product of sizes, or nothing when it does not fit in std::size_t.
inline std::optional<std::size_t> checked_product(std::initializer_list<std::size_t> factors) {
  std::size_t out = 1;
  for (const std::size_t f : factors) {
    if (__builtin_mul_overflow(out, f, &out)) return std::nullopt;
  }
  return out;
}
inline std::optional<std::size_t> checked_product(const std::array<std::size_t, 4>& shape) {
  return checked_product({shape[0], shape[1], shape[2], shape[3]});
}

struct ChunkTensor {
  std::array<std::size_t, 4> shape{};
  std::vector<float> values;  // shape[0] * shape[1] * shape[2] * shape[3] values

  std::size_t element_count() const { return shape[0] * shape[1] * shape[2] * shape[3]; }
  // Index of (a, b, c, d).
  std::size_t index(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const {
    return ((a * shape[1] + b) * shape[2] + c) * shape[3] + d;
  }
};

}  // namespace ovri::quib::music::tessel::engine::model
