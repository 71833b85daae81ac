#pragma once
// The credential store: one row of tarnic_credentials per provider and
// optional profile (row id "{provider}" or "{provider}-{profile}"), holding
// the record's JSON text inside the encrypted database.
//
// Every failure is a Configuration ProviderError:
//   "Failed to serialize credentials: {}", "Failed to save credentials to DB: {}",
//   "Failed to load credentials from DB: {}",
//   "Failed to parse stored credentials for '{}': {}",
//   "Failed to delete credentials from DB: {}", "Failed to check credentials in DB: {}"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ovri/ai/auth/credentials.h"
#include "ovri/ai/auth/provider_error.h"
#include "ovri/redarudivez/sqlite/pool_fwd.h"

namespace ovri::ai::auth {

// "{provider}" without a profile, "{provider}-{profile}" with one (also empty).
std::string credential_id(std::string_view provider, std::optional<std::string_view> profile);

class DbCredentialStore {
 public:
  explicit DbCredentialStore(std::shared_ptr<redarudivez::sqlite::Pool> pool) : pool_(std::move(pool)) {}

  // Inserts the row, or replaces credentials and updated_at of the existing
  // one (provider, profile and created_at stay).
  ProviderResult<void> save_credentials(const AuthCredentials& credentials,
                                        std::optional<std::string_view> profile = std::nullopt) const;
  ProviderResult<std::optional<AuthCredentials>> load_credentials(
      std::string_view provider, std::optional<std::string_view> profile = std::nullopt) const;
  ProviderResult<void> delete_credentials(std::string_view provider,
                                          std::optional<std::string_view> profile = std::nullopt) const;
  ProviderResult<bool> credentials_exist(std::string_view provider,
                                         std::optional<std::string_view> profile = std::nullopt) const;

 private:
  std::shared_ptr<redarudivez::sqlite::Pool> pool_;
};

}  // namespace ovri::ai::auth
