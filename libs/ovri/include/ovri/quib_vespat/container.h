#pragma once
// The encrypted `.quib` model container: a 64-byte header, an optional name
// and a payload of authenticated, encrypted records (XChaCha20-Poly1305).
//
// Layout (integers little-endian): "QUIB" magic, u16 version at 4, flags at 6
// (bit 0: encrypted, required), 24-byte nonce at 8, model type at 32, u16 name
// length at 33 (read from version 2 on), name at 64, payload after the name.
// The payload is cut into records of 1 MiB of ciphertext plus a 16-byte tag;
// record i carries its index as 8 little-endian bytes of associated data.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "ovri/quib_vespat/key_provider.h"
#include "ovri/quib_vespat/secure_buffer.h"

namespace ovri::quib_vespat {

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kRecordPlainSize = 1024 * 1024;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kRecordSize = kRecordPlainSize + kTagSize;  // 1,048,592
inline constexpr std::size_t kNonceSize = 24;

// The model type byte; the separation runner names it to the inference script.
enum class QuibModelType : std::uint8_t {
  MelBandRoformer = 0,
  BsRoformer = 1,
  Scnet = 2,
  Mdx23c = 3,
  Bandit = 4,
  BsMamba2 = 5,
};

// "mel_band_roformer", "bs_roformer", "scnet", "mdx23c", "bandit", "bs_mamba2".
std::string_view architecture_name(QuibModelType type);

// What opening a container yields. The payload is plaintext model weights:
// its holder wipes it with zeroize_bytes once it has handed it on (the buffer
// also wipes itself when released).
struct QuibPayload {
  SecureBuffer payload;
  QuibModelType model_type = QuibModelType::MelBandRoformer;
  std::optional<std::string> name;
};

// Error kinds of the container reader; each message is the whole display text.
namespace quib_error {
inline constexpr std::string_view kIo = "io";                                // "IO error: {}"
inline constexpr std::string_view kInvalidFile = "invalid_file";             // "Invalid .quib file: {}"
inline constexpr std::string_view kInvalidModelType = "invalid_model_type";  // "Invalid model type: {}"
inline constexpr std::string_view kDecryption = "decryption";                // "Decryption failed: {}"
}  // namespace quib_error

// Reads the whole file and decrypts its payload. Blocking.
common::Result<QuibPayload> load_quib_payload(const std::filesystem::path& path, const KeyProvider& keys);

// The same from the container's bytes; `label` names the payload in the log.
common::Result<QuibPayload> parse_quib_payload(std::span<const std::uint8_t> bytes, const KeyProvider& keys,
                                               std::string_view label = "model");

// Whether the file is a whole container, without keeping any of its
// plaintext: the header and the name's length as load_quib_payload checks
// them (with its texts), then a payload of at least one record whose last
// record holds at least its tag ("Invalid .quib file: No model data after the
// header"; a shorter one fails as that record's tag would), and, when `keys`
// holds a key, every record's tag, authenticated without decrypting anything
// ("Decryption failed: Chunk {i} failed: authentication failed" for the
// first that does not match: a file cut short or altered, or sealed under
// another key). Without a key the records are not read. A file that cannot
// be read is "IO error: {}"; a raised `cancel` (looked at before each record)
// ends the check with kind common::kCancelled. Reads one record at a time;
// blocking.
common::Result<void> check_quib_file(const std::filesystem::path& path, const KeyProvider* keys,
                                     const std::atomic<bool>* cancel = nullptr);

// The short model label inside a container name ("... model=Quib Tessel Core (by X), ..."
// gives "Tessel Core"); none when the name has no usable "model=" part.
std::optional<std::string> parse_model_label(const std::optional<std::string>& name);

}  // namespace ovri::quib_vespat
