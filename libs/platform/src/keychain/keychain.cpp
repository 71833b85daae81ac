/*
 * Turns a text setting, usually from the VELMORA_KEYCHAIN variable, into one of three keychains
 * behind the common Keychain interface. The error makers above the selection give the keychains a
 * shared set of error kinds and texts.
 */
#include "platform/keychain/keychain.h"

#include <cstdlib>
#include <filesystem>

#include "platform/keychain/file_keychain.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/keychain/secret_service_keychain.h"

namespace platform {

// The kind tells callers which case it is; the message is the fixed text with the detail joined
// directly after it.
common::Error keychain_no_access(std::string_view detail) {
  return common::Error{std::string(kKeychainNoAccessKind), std::string(kKeychainNoAccess) + std::string(detail)};
}

common::Error keychain_failure(std::string_view detail) {
  return common::Error{std::string(kKeychainFailureKind), std::string(kKeychainFailure) + std::string(detail)};
}

common::Error keychain_not_utf8() {
  return common::Error{std::string(kKeychainBadEncodingKind), std::string(kKeychainNotUtf8)};
}


// Unset, empty and "secret-service" all give the desktop's keychain. Other text must match exactly
// or start with "file:"; a misspelt setting is an error and not a silent fallback.
common::Result<std::shared_ptr<Keychain>> keychain_from_setting(std::optional<std::string_view> setting) {
  if (!setting || setting->empty() || *setting == "secret-service") {
    return std::make_shared<SecretServiceKeychain>();
  }
  if (*setting == "memory") return std::make_shared<MemoryKeychain>();
  constexpr std::string_view kFilePrefix = "file:";
  if (setting->starts_with(kFilePrefix)) {
    std::filesystem::path file(setting->substr(kFilePrefix.size()));
    // "file:keys" is refused as relative and "file:/dir/" because it names no file;
    // "file:/a/../b/keys" passes and becomes "/b/keys".
    if (!file.is_absolute() || !file.has_filename()) {
      return common::fail(keychain_failure("the file keychain needs an absolute file path, got '" +
                                           std::string(setting->substr(kFilePrefix.size())) + "'"));
    }
    return std::make_shared<FileKeychain>(file.lexically_normal());
  }
  return common::fail(keychain_failure("unknown keychain setting '" + std::string(*setting) +
                                       "' (expected secret-service, file:/path or memory)"));
}

common::Result<std::shared_ptr<Keychain>> keychain_from_environment() {
  const char* v = std::getenv("VELMORA_KEYCHAIN");
  // A null pointer must not reach the string_view constructor, so an unset variable is passed on
  // as nullopt.
  if (v == nullptr) return keychain_from_setting(std::nullopt);
  return keychain_from_setting(std::string_view(v));
}

}  // namespace platform
