/*
 * Wraps libsodium's XChaCha20-Poly1305 calls with the tag held apart from the ciphertext. Each
 * operation first runs ensure_init, so callers need no setup step of their own. Decrypting and
 * verifying take the same ciphertext, associated data, nonce and key, and a change to one of them
 * makes the tag check fail.
 */
#include "aead.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace ovri::quib_vespat::aead {

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library was already initialised, so only a negative value is
    // a failure.
    if (sodium_init() < 0) std::abort();  // libsodium cannot work at all here
  });
}

bool decrypt(std::span<std::uint8_t> out, std::span<const std::uint8_t> ciphertext,
             std::span<const std::uint8_t, 16> tag, std::span<const std::uint8_t> associated,
             std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t, 32> key) {
  ensure_init();
  // libsodium receives a bare output pointer and writes as many bytes as the ciphertext has, so
  // the lengths must agree beforehand.
  if (out.size() != ciphertext.size()) return false;
  // The null argument is a secret nonce that this construction does not use; a return of 0 means
  // that the tag matched.
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, ciphertext.data(), ciphertext.size(),
                                                             tag.data(), associated.data(), associated.size(),
                                                             nonce.data(), key.data()) == 0;
}

bool verify(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, 16> tag,
            std::span<const std::uint8_t> associated, std::span<const std::uint8_t, 24> nonce,
            std::span<const std::uint8_t, 32> key) {
  ensure_init();
  // Without an output buffer libsodium checks the tag and stops there: the
  // key stream for the plaintext is never made.
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, ciphertext.data(), ciphertext.size(),
                                                             tag.data(), associated.data(), associated.size(),
                                                             nonce.data(), key.data()) == 0;
}

// The ciphertext is as long as `plain`, so the caller must give `out` at least that much room.
void encrypt(std::span<std::uint8_t> out, std::span<std::uint8_t, 16> tag, std::span<const std::uint8_t> plain,
             std::span<const std::uint8_t> associated, std::span<const std::uint8_t, 24> nonce,
             std::span<const std::uint8_t, 32> key) {
  ensure_init();
  unsigned long long tag_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), tag.data(), &tag_len, plain.data(), plain.size(),
                                                      associated.data(), associated.size(), nullptr, nonce.data(),
                                                      key.data());
}

}  // namespace ovri::quib_vespat::aead
