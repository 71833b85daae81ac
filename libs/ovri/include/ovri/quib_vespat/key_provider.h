#pragma once
// Supplies the key that opens encrypted model containers.
//
// The key is never part of the program: it comes from a setting, either the
// key itself as 64 hexadecimal characters (VELMORA_MODEL_KEY) or the path of a
// file holding those characters (VELMORA_MODEL_KEY_FILE). Start-up checks the
// setting once with `load`; a malformed setting stops the start, a missing one
// leaves the provider without a key, and opening a container then fails.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ovri::quib_vespat {

inline constexpr std::string_view kModelKeyVar = "VELMORA_MODEL_KEY";
inline constexpr std::string_view kModelKeyFileVar = "VELMORA_MODEL_KEY_FILE";

// 32 key bytes that are overwritten with zeros when the object goes away.
class ContainerKey {
 public:
  static constexpr std::size_t kSize = 32;

  ContainerKey() = default;
  explicit ContainerKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  ~ContainerKey();
  ContainerKey(const ContainerKey& other) = default;
  ContainerKey& operator=(const ContainerKey& other) = default;

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// Where the key comes from; empty members are unset.
struct KeySettings {
  std::optional<std::string> key_hex;             // 64 hexadecimal characters
  std::optional<std::filesystem::path> key_file;  // a file holding them

  // Reads VELMORA_MODEL_KEY and VELMORA_MODEL_KEY_FILE (empty values count as unset).
  static KeySettings from_environment();
};

class KeyProvider {
 public:
  // A provider without a key; cheap, so the application state can hold one
  // before start-up has read the setting.
  KeyProvider() = default;

  // Reads and checks the key setting. With neither member set the provider
  // stays without a key; a malformed key, an unreadable file or both members
  // set is an error and leaves the provider unchanged.
  common::Result<void> load(const KeySettings& settings);
  common::Result<void> load_from_environment() { return load(KeySettings::from_environment()); }

  bool has_key() const { return key_ != nullptr; }

  // A fresh copy of the key; fails when no key has been configured.
  common::Result<ContainerKey> key() const;

 private:
  std::shared_ptr<const ContainerKey> key_;
};

}  // namespace ovri::quib_vespat
