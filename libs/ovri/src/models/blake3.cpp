/*
 * Wraps the BLAKE3 C library's hasher, kept in place inside a byte array, and renders digests as
 * hex.
 */
#include "ovri/models/blake3.h"

#include <blake3.h>

namespace ovri::models {

namespace {

// The member functions cast state_ to blake3_hasher, so a library whose struct outgrows the
// storage must stop the build here.
static_assert(sizeof(blake3_hasher) <= sizeof(std::array<std::byte, 1920>), "hasher state does not fit");
static_assert(alignof(blake3_hasher) <= 8, "hasher state alignment");

}  // namespace

Blake3::Blake3() { blake3_hasher_init(reinterpret_cast<blake3_hasher*>(state_.data())); }

void Blake3::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(reinterpret_cast<blake3_hasher*>(state_.data()), bytes.data(), bytes.size());
}

std::array<std::uint8_t, Blake3::kOutLen> Blake3::finalize() const {
  std::array<std::uint8_t, kOutLen> digest{};
  // The library leaves the hasher unchanged, so more updates may follow.
  blake3_hasher_finalize(reinterpret_cast<const blake3_hasher*>(state_.data()), digest.data(), digest.size());
  return digest;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High nibble first, with zeros kept: 0x0F gives "0f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace ovri::models
