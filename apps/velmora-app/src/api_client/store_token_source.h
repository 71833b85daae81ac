#pragma once
// The service client's road to the application's own sign-in tokens: the
// credential record "velmora-app" (OAuth, no profile) in the encrypted store,
// and the shared access-token cell that the model registry reads too.

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "state/app_state.h"
#include "state/service_client.h"

namespace velmora::app::api_client {

inline constexpr std::string_view kAppCredentialProvider = "velmora-app";

class StoreTokenSource final : public TokenSource {
 public:
  StoreTokenSource(DbPool pool, std::shared_ptr<AccessTokenCache> cache)
      : pool_(std::move(pool)), cache_(std::move(cache)) {}

  std::optional<std::string> load_refresh_token() override;
  // Failures: "Failed to build credentials: {}", "Failed to store tokens: {}".
  common::Result<void> store_tokens(const std::string& access, const std::string& refresh) override;
  std::optional<std::string> load_access_token() override;

 private:
  DbPool pool_;
  std::shared_ptr<AccessTokenCache> cache_;
};

// The stored access token (for an API-key record its key), none without a
// record. Failures: kStoreNotReady, "Failed to read access token: {}".
common::Result<std::optional<std::string>> read_access_token(const AppState& state);

}  // namespace velmora::app::api_client
