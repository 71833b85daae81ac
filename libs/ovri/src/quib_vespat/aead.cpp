#include "aead.h"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ovri::quib_vespat::aead {

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // libsodium cannot work at all here
  });
}

bool decrypt(std::span<std::uint8_t> out, std::span<const std::uint8_t> ciphertext,
             std::span<const std::uint8_t, 16> tag, std::span<const std::uint8_t> associated,
             std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t, 32> key) {
  ensure_init();
  if (out.size() != ciphertext.size()) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, ciphertext.data(), ciphertext.size(),
                                                             tag.data(), associated.data(), associated.size(),
                                                             nonce.data(), key.data()) == 0;
}

bool verify(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, 16> tag,
            std::span<const std::uint8_t> associated, std::span<const std::uint8_t, 24> nonce,
            std::span<const std::uint8_t, 32> key) {
  ensure_init();
  // XChaCha20-Poly1305 is ChaCha20-Poly1305 (RFC 8439) under the HChaCha20
  // subkey of the nonce's first 16 bytes, with the last 8 bytes as the
  // 12-byte nonce's tail. The tag is Poly1305, keyed with the first block of
  // the key stream, over the associated data and the ciphertext (each padded
  // to 16 bytes) and their two lengths.
  std::array<std::uint8_t, crypto_core_hchacha20_OUTPUTBYTES> subkey{};
  crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> inner_nonce{};
  std::memcpy(inner_nonce.data() + 4, nonce.data() + crypto_core_hchacha20_INPUTBYTES, inner_nonce.size() - 4);
  std::array<std::uint8_t, 64> block0{};
  crypto_stream_chacha20_ietf(block0.data(), block0.size(), inner_nonce.data(), subkey.data());
  crypto_onetimeauth_poly1305_state state;
  crypto_onetimeauth_poly1305_init(&state, block0.data());
  sodium_memzero(block0.data(), block0.size());
  sodium_memzero(subkey.data(), subkey.size());

  static constexpr std::array<std::uint8_t, 16> kPad{};
  auto add = [&state](const std::uint8_t* data, std::size_t size) {
    crypto_onetimeauth_poly1305_update(&state, data, static_cast<unsigned long long>(size));
  };
  auto add_length = [&add](std::uint64_t n) {
    std::array<std::uint8_t, 8> le{};
    for (int b = 0; b < 8; ++b) le[b] = static_cast<std::uint8_t>(n >> (8 * b));
    add(le.data(), le.size());
  };
  add(associated.data(), associated.size());
  add(kPad.data(), (0x10 - associated.size()) & 0xf);
  add(ciphertext.data(), ciphertext.size());
  add(kPad.data(), (0x10 - ciphertext.size()) & 0xf);
  add_length(associated.size());
  add_length(ciphertext.size());
  std::array<std::uint8_t, 16> computed{};
  crypto_onetimeauth_poly1305_final(&state, computed.data());
  sodium_memzero(&state, sizeof state);
  const bool ok = crypto_verify_16(computed.data(), tag.data()) == 0;
  sodium_memzero(computed.data(), computed.size());
  return ok;
}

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
