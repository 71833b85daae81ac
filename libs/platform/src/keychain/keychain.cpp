#include "platform/keychain/keychain.h"

#include <cstdlib>
#include <filesystem>

#include "platform/keychain/file_keychain.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/keychain/secret_service_keychain.h"

namespace platform {

common::Error keychain_no_access(std::string_view detail) {
  return common::Error{std::string(kKeychainNoAccessKind), std::string(kKeychainNoAccess) + std::string(detail)};
}

common::Error keychain_failure(std::string_view detail) {
  return common::Error{std::string(kKeychainFailureKind), std::string(kKeychainFailure) + std::string(detail)};
}

common::Error keychain_not_utf8() {
  return common::Error{std::string(kKeychainBadEncodingKind), std::string(kKeychainNotUtf8)};
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

common::Result<std::shared_ptr<Keychain>> keychain_from_setting(std::optional<std::string_view> setting) {
  if (!setting || setting->empty() || *setting == "secret-service") {
    return std::make_shared<SecretServiceKeychain>();
  }
  if (*setting == "memory") return std::make_shared<MemoryKeychain>();
  constexpr std::string_view kFilePrefix = "file:";
  if (setting->starts_with(kFilePrefix)) {
    std::filesystem::path file(setting->substr(kFilePrefix.size()));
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
  if (v == nullptr) return keychain_from_setting(std::nullopt);
  return keychain_from_setting(std::string_view(v));
}

}  // namespace platform
