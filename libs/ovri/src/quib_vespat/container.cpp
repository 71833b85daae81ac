#include "ovri/quib_vespat/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "aead.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/text.h"
#include "common/utf8.h"

namespace ovri::quib_vespat {

namespace {
constexpr std::string_view kTarget = "ovri::quib_vespat";
// libsodium reports a failed tag check without words of its own.
constexpr std::string_view kAeadError = "authentication failed";

common::Error io_error(std::string_view system_text) {
  return common::Error{std::string(quib_error::kIo), fmt::format("IO error: {}", system_text)};
}
common::Error invalid_file(std::string_view text) {
  return common::Error{std::string(quib_error::kInvalidFile), fmt::format("Invalid .quib file: {}", text)};
}
common::Error decryption(std::string_view text) {
  return common::Error{std::string(quib_error::kDecryption), fmt::format("Decryption failed: {}", text)};
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::string_view architecture_name(QuibModelType type) {
  switch (type) {
    case QuibModelType::MelBandRoformer:
      return "mel_band_roformer";
    case QuibModelType::BsRoformer:
      return "bs_roformer";
    case QuibModelType::Scnet:
      return "scnet";
    case QuibModelType::Mdx23c:
      return "mdx23c";
    case QuibModelType::Bandit:
      return "bandit";
    case QuibModelType::BsMamba2:
      return "bs_mamba2";
  }
  return "unknown";
}

common::Result<QuibPayload> load_quib_payload(const std::filesystem::path& path, const KeyProvider& keys) {
  auto file = common::read_file_bytes(path);
  if (!file) return common::fail(io_error(file.error().message));
  common::log::debug(kTarget, "loading model payload",
                     {common::log::field("path", path.string()), common::log::field("size_mb", mib(file->size()))});
  std::string payload_label = path.filename().string();
  if (payload_label.empty() || !common::is_valid_utf8(payload_label)) payload_label = "model";
  return parse_quib_payload(*file, keys, payload_label);
}

common::Result<QuibPayload> parse_quib_payload(std::span<const std::uint8_t> bytes, const KeyProvider& keys,
                                               std::string_view label) {
  common::log::info(kTarget, "loading model payload", {common::log::field("payload", label)});

  if (bytes.size() < kHeaderSize) return common::fail(invalid_file("File too small for header"));
  if (std::memcmp(bytes.data(), "QUIB", 4) != 0) {
    std::array<int, 4> found{bytes[0], bytes[1], bytes[2], bytes[3]};
    return common::fail(invalid_file(fmt::format("Bad magic: expected QUIB, got [{}]", fmt::join(found, ", "))));
  }
  const std::uint16_t version = read_u16(bytes.data() + 4);
  const std::uint8_t flags = bytes[6];
  const std::uint8_t type_byte = bytes[32];
  if (type_byte >= 6)
    return common::fail(
        common::Error{std::string(quib_error::kInvalidModelType), fmt::format("Invalid model type: {}", type_byte)});
  if ((flags & 0x01) == 0) return common::fail(invalid_file("Encryption flag not set"));

  std::optional<std::string> name;
  std::size_t payload_start = kHeaderSize;
  if (version >= 2) {
    const std::uint16_t name_len = read_u16(bytes.data() + 33);
    if (name_len > 0) {
      // A declared name that runs past the end of the file is refused rather
      // than read beyond the data.
      if (bytes.size() - kHeaderSize < name_len) return common::fail(invalid_file("Name extends past end of file"));
      std::string_view text(reinterpret_cast<const char*>(bytes.data() + kHeaderSize), name_len);
      if (common::is_valid_utf8(text)) {
        name = std::string(text);
        common::log::info(kTarget, *name);
      }
      payload_start += name_len;
    }
  }

  auto key = keys.key();
  if (!key) return common::fail(decryption(key.error().message));

  std::span<const std::uint8_t, kNonceSize> nonce(bytes.data() + 8, kNonceSize);
  std::span<const std::uint8_t> payload(bytes.data() + payload_start, bytes.size() - payload_start);
  std::span<const std::uint8_t, 32> key_bytes(key->data(), ContainerKey::kSize);

  QuibPayload result;
  result.model_type = static_cast<QuibModelType>(type_byte);
  result.name = std::move(name);
  result.payload.reserve(payload.size());

  std::size_t chunks = 0;
  for (std::size_t offset = 0; offset < payload.size(); offset += kRecordSize, ++chunks) {
    auto record = payload.subspan(offset, std::min(kRecordSize, payload.size() - offset));
    std::array<std::uint8_t, 8> associated{};
    for (int b = 0; b < 8; ++b) associated[b] = static_cast<std::uint8_t>((chunks >> (8 * b)) & 0xFF);
    bool ok = record.size() >= kTagSize;
    if (ok) {
      const std::size_t plain = record.size() - kTagSize;
      std::uint8_t* out = result.payload.extend(plain);
      ok = aead::decrypt({out, plain}, record.first(plain), record.subspan(plain).first<kTagSize>(), associated, nonce,
                         key_bytes);
    }
    if (!ok) {
      // The partial output wipes itself and the key copy on the way out.
      return common::fail(decryption(fmt::format("Chunk {} failed: {}", chunks, kAeadError)));
    }
  }

  common::log::debug(kTarget, "All chunks loaded", {common::log::field("chunks", chunks)});
  common::log::debug(kTarget, "model payload decrypted", {common::log::field("size_mb", mib(result.payload.size()))});
  common::log::info(kTarget, "model payload ready");
  return result;
}

std::optional<std::string> parse_model_label(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  constexpr std::string_view kMarker = "model=";
  auto at = name->find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*name).substr(at + kMarker.size());
  auto end = rest.find(',');
  if (end == std::string_view::npos) end = rest.find(']');
  std::string_view text = common::trim(rest.substr(0, end == std::string_view::npos ? rest.size() : end));
  if (text.size() > 4 && text.starts_with("Quib ")) text.remove_prefix(5);

  std::string_view u = common::trim(text);
  while (!u.empty() && u.back() == ')') u.remove_suffix(1);
  u = common::trim(u);
  std::string_view label = text;
  if (auto by = u.rfind(" (by "); by != std::string_view::npos) label = u.substr(0, by);
  label = common::trim(label);
  if (label.empty()) return std::nullopt;
  return std::string(label);
}

}  // namespace ovri::quib_vespat
