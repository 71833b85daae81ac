/*
 * Loads the model container key from an environment variable or a key file and keeps it for later
 * callers. KeySettings::from_environment collects the two possible sources; KeyProvider::load
 * accepts at most one of them and has parse_key turn its text into bytes. load has to run before
 * key, which returns a copy of the stored key or a config error. ContainerKey overwrites its bytes
 * when it is destroyed.
 */
#include "ovri/quib_vespat/key_provider.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"

namespace ovri::quib_vespat {

namespace {
constexpr std::string_view kTarget = "ovri::quib_vespat";

std::optional<std::string> env_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // An empty variable counts as unset, so it neither supplies a key nor clashes with the other
  // source in load.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key's text is never part of an error message.
common::Result<ContainerKey> parse_key(std::string_view text, std::string_view source) {
  text = common::trim(text);
  if (text.size() != ContainerKey::kSize * 2)
    return common::fail(fmt::format("{}: the model key must be 64 hexadecimal characters", source), "config");
  ContainerKey key;
  for (std::size_t i = 0; i < ContainerKey::kSize; ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return common::fail(fmt::format("{}: the model key must be 64 hexadecimal characters", source), "config");
    // The pair "4f" gives 4 * 16 + 15 = 79.
    key.data()[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

common::Result<ContainerKey> read_key_file(const std::filesystem::path& path) {
  const std::string source = fmt::format("{} {}", kModelKeyFileVar, path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::fail(fmt::format("{}: cannot read the key file", source), "config");
  std::string text;
  char buf[256];
  // A short last block makes read fail, so gcount decides whether there are still bytes to append.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Keeps a large file or an endless device from being read in full.
    if (text.size() > 4096) break;
  }
  sodium_memzero(buf, sizeof buf);
  auto key = parse_key(text, source);
  sodium_memzero(text.data(), text.size());
  if (key) {
    struct stat st {};
    // Any group or other permission bit triggers the warning, but the key is still accepted.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
      common::log::warn(kTarget, "model key file is readable by other users",
                        {common::log::field("path", path.string())});
  }
  return key;
}
}  // namespace

ContainerKey::~ContainerKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

KeySettings KeySettings::from_environment() {
  KeySettings settings;
  settings.key_hex = env_value(kModelKeyVar);
  if (auto file = env_value(kModelKeyFileVar)) settings.key_file = std::filesystem::path(*file);
  return settings;
}

common::Result<void> KeyProvider::load(const KeySettings& settings) {
  if (settings.key_hex && settings.key_file)
    return common::fail(fmt::format("set only one of {} and {}", kModelKeyVar, kModelKeyFileVar), "config");
  if (!settings.key_hex && !settings.key_file) {
    common::log::warn(kTarget, "no model container key configured; encrypted models cannot be opened");
    // Running without a key is allowed: load succeeds, drops any earlier key, and key() then
    // reports the error.
    key_.reset();
    return {};
  }
  auto key = settings.key_hex ? parse_key(*settings.key_hex, kModelKeyVar) : read_key_file(*settings.key_file);
  // A failed load returns before key_ is assigned, so a key loaded earlier stays in use.
  if (!key) return common::fail(key.error());
  key_ = std::make_shared<const ContainerKey>(*key);
  return {};
}

common::Result<ContainerKey> KeyProvider::key() const {
  if (!key_) return common::fail("no model container key is configured", "config");
  return *key_;
}

}  // namespace ovri::quib_vespat
