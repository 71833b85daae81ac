#pragma once
// Signatures of update packages in the minisign format, checked with Ed25519:
// the public key as the updater's setting carries it (the Base64 of the key
// file's two lines), a signature file as the release manifest carries it (the
// Base64 of the whole file), the prehashed ("ED", BLAKE2b-512 of the file) and
// the legacy ("Ed", the file itself) algorithms, the key id, and the trusted
// comment, which the global signature covers.
//
// Every error text below is what the user sees when an update is refused; none
// of them names the network, so the interface never takes one for an offline
// update server.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform::updater {

inline constexpr std::string_view kNoKey = "No update verification key is set (VELMORA_UPDATER_PUBKEY)";
inline constexpr std::string_view kKeyMalformed = "The update verification key is malformed";  // + ": {reason}"
inline constexpr std::string_view kSignatureNotBase64 = "The update signature is not valid Base64";
inline constexpr std::string_view kSignatureMalformed = "The update signature is malformed";  // + ": {reason}"
inline constexpr std::string_view kSignatureAlgorithm = "The update signature uses an unknown algorithm";
// "The update was signed with another key (key id {signature's}, expected {key's})"
inline constexpr std::string_view kOtherKeyPrefix = "The update was signed with another key";
inline constexpr std::string_view kSignatureMismatch = "The update signature does not match the package";
inline constexpr std::string_view kTrustedCommentInvalid =
    "The trusted comment of the update signature does not verify";
// "The signed comment of the update does not name version {version}"
inline constexpr std::string_view kCommentVersionPrefix = "The signed comment of the update does not name version";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Prehashed, Legacy };  // "ED", "Ed"

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it ("80272FAA60624810").
std::string key_id_text(const KeyId& id);

// The setting's text: Base64 of "untrusted comment: ...\n<key line>\n"
// (blanks around it are ignored). Fails with kNoKey when empty, else with
// kKeyMalformed and the reason.
common::Result<PublicKey> parse_public_key(std::string_view setting);

// The manifest's `signature`: Base64 of the four-line signature file. Fails
// with kSignatureNotBase64, kSignatureMalformed or kSignatureAlgorithm.
common::Result<Signature> parse_signature(std::string_view base64_text);

// The signature belongs to `key` (key id) and its trusted comment is the one
// the key signed (global signature). Fails with the other-key text or
// kTrustedCommentInvalid.
common::Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// True when one of the trusted comment's blank-separated words is the version
// itself or "v" followed by it ("velmora 0.5.0 linux-x86_64").
bool comment_names_version(std::string_view trusted_comment, std::string_view version);

// verify_trusted_comment, then the package's bytes (read from `file`) against
// the signature. Fails with the texts above, kSignatureMismatch, or an I/O
// text "Could not read the update package: {cause}".
common::Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

}  // namespace platform::updater
