/*
 * Keeps the app's access and refresh tokens in the credential database, as one OAuth record under
 * kAppCredentialProvider. store_tokens writes the record and then the cached access token, while
 * the readers here go to the database and not to the cache. The functions share no open store:
 * each makes its own over the pool.
 */
#include "api_client/store_token_source.h"

#include "ovri/ai/auth/db_store.h"

namespace velmora::app::api_client {

using ovri::ai::auth::DbCredentialStore;

// A failed read, a missing record and a record of another method all give nothing, so callers
// cannot tell them apart.
std::optional<std::string> StoreTokenSource::load_refresh_token() {
  auto record = DbCredentialStore(pool_).load_credentials(kAppCredentialProvider);
  if (!record || !*record) return std::nullopt;
  const auto* oauth = std::get_if<ovri::ai::auth::OAuthMethod>(&(*record)->method);
  if (oauth == nullptr) return std::nullopt;
  return oauth->refresh_token;
}

common::Result<void> StoreTokenSource::store_tokens(const std::string& access, const std::string& refresh) {
  auto record = ovri::ai::auth::CredentialsBuilder(std::string(kAppCredentialProvider))
                    .access_token(access)
                    .refresh_token(refresh)
                    .build_oauth_method();
  if (!record) return common::fail("Failed to build credentials: " + record.error().display());
  if (auto saved = DbCredentialStore(pool_).save_credentials(*record); !saved) {
    return common::fail("Failed to store tokens: " + saved.error().display());
  }
  // Comes after the save, so a failed save leaves the cache as it was.
  cache_->set(access);
  return {};
}

std::optional<std::string> StoreTokenSource::load_access_token() {
  auto record = DbCredentialStore(pool_).load_credentials(kAppCredentialProvider);
  if (!record || !*record) return std::nullopt;
  return ovri::ai::auth::access_token_of(**record);
}

common::Result<std::optional<std::string>> read_access_token(const AppState& state) {
  auto pool = state.pool();
  if (!pool) return common::fail(pool.error());
  auto record = DbCredentialStore(*pool).load_credentials(kAppCredentialProvider);
  if (!record) return common::fail("Failed to read access token: " + record.error().display());
  // No record is a success with an empty value; only a failed pool or read is an error.
  if (!*record) return std::optional<std::string>{};
  return std::optional<std::string>{ovri::ai::auth::access_token_of(**record)};
}

}  // namespace velmora::app::api_client
