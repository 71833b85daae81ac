#pragma once
// BLAKE3 (unkeyed hash, 32-byte output), streamed: feed any number of pieces,
// then finish. Backed by the reference C implementation, which picks its
// SSE2, SSE4.1, AVX2 or AVX-512 code for the processor at run time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ovri::models {

class Blake3 {
 public:
  static constexpr std::size_t kOutLen = 32;

  Blake3();
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the hasher may go on being fed.
  std::array<std::uint8_t, kOutLen> finalize() const;

 private:
  // The reference implementation's hasher state, held in place (its size is
  // checked against the C header where it is used).
  alignas(8) std::array<std::byte, 1920> state_;
};

// The 32-byte digest rendered as 64 lower-case hexadecimal characters.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace ovri::models
