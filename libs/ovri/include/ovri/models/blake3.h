#pragma once
// BLAKE3 (unkeyed hash, 32-byte output), streamed: feed any number of pieces,
// then finish. A portable implementation of the published algorithm.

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
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return 64 * std::size_t{blocks_compressed} + block_len; }
  };

  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::size_t stack_len_ = 0;
};

// The 32-byte digest rendered as 64 lower-case hexadecimal characters.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace ovri::models
