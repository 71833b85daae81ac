#pragma once
// The system keychain as the store needs it: generic passwords found by
// (service, account). Lookup tells "no such item" apart from every failure.
//
// Failure texts of the access layer (the display text of the error):
//   "Couldn't access platform secure storage: {}"  unreachable, locked or refused
//   "Platform secure storage failure: {}"          any other failure
//   "Data is not UTF-8 encoded"                    the stored secret is not text

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform {

inline constexpr std::string_view kKeychainNoAccess = "Couldn't access platform secure storage: ";
inline constexpr std::string_view kKeychainFailure = "Platform secure storage failure: ";
inline constexpr std::string_view kKeychainNotUtf8 = "Data is not UTF-8 encoded";

// Error kinds of the access layer.
inline constexpr std::string_view kKeychainNoAccessKind = "keychain_no_access";
inline constexpr std::string_view kKeychainFailureKind = "keychain_failure";
inline constexpr std::string_view kKeychainBadEncodingKind = "keychain_bad_encoding";

common::Error keychain_no_access(std::string_view detail);
common::Error keychain_failure(std::string_view detail);
common::Error keychain_not_utf8();

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The secret, std::nullopt when no item exists, or an access-layer error.
  virtual common::Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces the secret of the existing one.
  virtual common::Result<void> store(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // What the log may say about this keychain ("secret-service", "file", "memory").
  virtual std::string_view kind() const = 0;
};

// The keychain the application uses, chosen by the VELMORA_KEYCHAIN setting:
//   unset or "secret-service"  the desktop keychain (libsecret, Secret Service over D-Bus)
//   "file:/absolute/path"      an opt-in file keychain for headless machines
//   "memory"                   a keychain that forgets everything when the process ends
//                              (the application then opens a throw-away store of the
//                              process, never its lasting one)
// An unknown setting is an error (never a silent fallback to a weaker keychain).
common::Result<std::shared_ptr<Keychain>> keychain_from_setting(std::optional<std::string_view> setting);

// keychain_from_setting() with the process's VELMORA_KEYCHAIN.
common::Result<std::shared_ptr<Keychain>> keychain_from_environment();

}  // namespace platform
