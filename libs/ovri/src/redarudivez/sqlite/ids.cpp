/*
 * Supplies new ids and the lowercase SHA-256 text that run_migrations stores and compares, so a
 * change in its form would make applied migrations look altered.
 */
#include "ovri/redarudivez/sqlite/ids.h"

#include <sodium.h>

#include <array>

#include "common/uuid.h"

namespace ovri::redarudivez::sqlite {

std::string new_uuid_v7() { return common::new_uuid_v7(); }

std::string sha256_hex(std::string_view text) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // High half first: 0xA7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace ovri::redarudivez::sqlite
