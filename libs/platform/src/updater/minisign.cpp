/*
 * Parses minisign public keys and signatures and checks them with libsodium. Both come as Base64
 * of a whole minisign text file whose lines hold Base64 again, so parsing decodes twice. With both
 * parsed, verify_trusted_comment checks the comment without needing the package, while verify_file
 * checks the package's bytes and then the comment. Each of the two compares key ids before it does
 * any cryptography.
 */
#include "platform/updater/minisign.h"
#include "common/text.h"

#include <sodium.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace platform::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static's initialiser runs once, even when several threads arrive together, so each function
// that uses libsodium can call this first at little cost.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;  // 0 or 1 both mean usable; -1 cannot happen on Linux
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  ensure_sodium();
  // Four characters carry three bytes, and the extra three cover an incomplete last group: 56
  // characters get 45 bytes of room for 42 bytes of data.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character that is not Base64 and can still
  // report success, so the end must match the end of the text. No characters are set to be
  // skipped, so a line break inside the text is refused too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines of a key or signature file, without line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a further line end, nl is npos and substr takes all that remains. A final line end
    // adds no empty line: "a\r\nb\n" gives "a" and "b".
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::unexpected<common::Error> key_malformed(std::string_view reason) {
  return common::fail(fmt::format("{}: {}", kKeyMalformed, reason));
}

std::unexpected<common::Error> signature_malformed(std::string_view reason) {
  return common::fail(fmt::format("{}: {}", kSignatureMalformed, reason));
}

bool verify(const std::array<std::uint8_t, 64>& sig, const std::uint8_t* message, size_t size, const PublicKey& key) {
  ensure_sodium();
  return crypto_sign_verify_detached(sig.data(), message, size, key.key.data()) == 0;
}

}  // namespace

// The bytes are written last to first, as minisign shows its ids: 01 02 03 04 05 06 07 08 becomes
// "0807060504030201".
std::string key_id_text(const KeyId& id) {
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

common::Result<PublicKey> parse_public_key(std::string_view setting) {
  setting = common::trim(setting);
  if (setting.empty()) return common::fail(std::string(kNoKey));
  auto text = from_base64(setting);
  if (!text) return key_malformed("not valid Base64");
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return key_malformed("not a minisign public key");
  auto raw = from_base64(common::trim(lines[1]));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The exact size is what
  // keeps the fixed offsets of the copies below within the data.
  if (!raw || raw->size() != 42) return key_malformed("the key line is not a minisign key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return key_malformed("not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

common::Result<Signature> parse_signature(std::string_view base64_text) {
  auto text = from_base64(common::trim(base64_text));
  if (!text) return common::fail(std::string(kSignatureNotBase64));
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (lines.size() < 4) return signature_malformed("expected four lines");
  if (!lines[0].starts_with(kUntrusted)) return signature_malformed("no untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return signature_malformed("no trusted comment");
  // Blank lines after the fourth are accepted; any other text there is an error, not ignored.
  for (size_t i = 4; i < lines.size(); ++i) {
    if (!common::trim(lines[i]).empty()) return signature_malformed("unexpected text after the global signature");
  }
  auto sig = from_base64(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74) return signature_malformed("the signature line is not a minisign signature");
  auto global = from_base64(lines[3]);
  if (!global || global->size() != 64) return signature_malformed("the global signature line is not a signature");

  Signature out;
  // "ED" means the signature was made over a hash of the file, "Ed" over the file itself.
  // verify_file picks what it feeds to the check by this.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.algorithm = Algorithm::Prehashed;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.algorithm = Algorithm::Legacy;
  } else {
    return common::fail(std::string(kSignatureAlgorithm));
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // The comment is kept as it stands, without trimming, because the global signature covers these
  // very bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

namespace {

// The id only tells which key was used, so that a wrong key gets a message naming both ids.
// Whether the data is genuine is decided by the signature checks that follow.
common::Result<void> require_key_id(const PublicKey& key, const Signature& signature) {
  if (signature.key_id == key.key_id) return {};
  return common::fail(fmt::format("{} (key id {}, expected {})", kOtherKeyPrefix, key_id_text(signature.key_id),
                                  key_id_text(key.key_id)));
}

}  // namespace

// Success ties the comment to this one file signature: a comment copied from another signature
// fails, even if the same key made it.
common::Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (auto same = require_key_id(key, signature); !same) return same;
  // The global signature covers the file's signature followed by the comment.
  std::vector<std::uint8_t> message(signature.signature.begin(), signature.signature.end());
  message.insert(message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!verify(signature.global_signature, message.data(), message.size(), key)) {
    return common::fail(std::string(kTrustedCommentInvalid));
  }
  return {};
}

// Compares whole words, with an optional leading "v". For version 1.2.0, "velmora v1.2.0" matches,
// while "1.2.0-beta" and "11.2.0" do not.
bool comment_names_version(std::string_view trusted_comment, std::string_view version) {
  if (version.empty()) return false;
  size_t pos = 0;
  while (pos < trusted_comment.size()) {
    while (pos < trusted_comment.size() && std::isspace(static_cast<unsigned char>(trusted_comment[pos]))) ++pos;
    size_t end = pos;
    while (end < trusted_comment.size() && !std::isspace(static_cast<unsigned char>(trusted_comment[end]))) ++end;
    std::string_view word = trusted_comment.substr(pos, end - pos);
    if (word == version || (word.size() == version.size() + 1 && word.front() == 'v' && word.substr(1) == version)) {
      return true;
    }
    pos = end;
  }
  return false;
}

common::Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
  // As minisign does: the key id, the package, then the trusted comment.
  if (auto same = require_key_id(key, signature); !same) return same;
  ensure_sodium();
  std::ifstream in(file, std::ios::binary);
  if (!in) return common::fail(fmt::format("Could not read the update package: {}", std::strerror(errno)));

  std::vector<std::uint8_t> message;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto n = static_cast<size_t>(in.gcount());
    // The last read usually comes up short and sets the stream's fail state, but its bytes still
    // count; the loop ends only afterwards.
    if (n == 0) break;
    auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    // A prehashed file goes through the hash in pieces of up to 64 KiB. A legacy signature covers
    // the file itself, so the whole package has to be gathered in memory.
    if (signature.algorithm == Algorithm::Prehashed) {
      crypto_generichash_update(&state, bytes, n);
    } else {
      message.insert(message.end(), bytes, bytes + n);
    }
  }
  // Reaching the end of the file also leaves the stream failed, so only bad() tells a real read
  // error from a normal end.
  if (in.bad()) return common::fail("Could not read the update package: read error");
  if (signature.algorithm == Algorithm::Prehashed) {
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, message.data(), message.size());
  }
  if (!verify(signature.signature, message.data(), message.size(), key)) {
    return common::fail(std::string(kSignatureMismatch));
  }
  return verify_trusted_comment(key, signature);
}

}  // namespace platform::updater
