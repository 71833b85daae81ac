#pragma once
// XChaCha20-Poly1305 record decryption over libsodium (detached tag), and
// the check of a record's tag alone.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ovri::quib_vespat::aead {

// Makes sure libsodium is initialised (idempotent, thread-safe).
void ensure_init();

// Verifies the tag of `ciphertext` (constant time) and decrypts it into `out`
// (same length as the ciphertext). False when the tag does not verify; `out`
// then holds no plaintext.
bool decrypt(std::span<std::uint8_t> out, std::span<const std::uint8_t> ciphertext,
             std::span<const std::uint8_t, 16> tag, std::span<const std::uint8_t> associated,
             std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t, 32> key);

// Whether `tag` authenticates `ciphertext` and `associated` under the key
// and nonce: the tag decrypt() checks, without producing any plaintext.
bool verify(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, 16> tag,
            std::span<const std::uint8_t> associated, std::span<const std::uint8_t, 24> nonce,
            std::span<const std::uint8_t, 32> key);

// Encrypts `plain` into `out` and writes the tag (used to build test containers).
void encrypt(std::span<std::uint8_t> out, std::span<std::uint8_t, 16> tag, std::span<const std::uint8_t> plain,
             std::span<const std::uint8_t> associated, std::span<const std::uint8_t, 24> nonce,
             std::span<const std::uint8_t, 32> key);

}  // namespace ovri::quib_vespat::aead
