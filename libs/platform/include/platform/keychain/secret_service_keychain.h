#pragma once
// The desktop keychain: generic passwords in the user's default collection of
// the Secret Service (gnome-keyring, KWallet), through libsecret. Items carry
// the attributes "service" and "account".

#include "platform/keychain/keychain.h"

namespace platform {

class SecretServiceKeychain final : public Keychain {
 public:
  common::Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override;
  common::Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override;
  std::string_view kind() const override { return "secret-service"; }
};

}  // namespace platform
