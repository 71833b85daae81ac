#include "api_client/token_storage.h"

#include "api_client/store_token_source.h"

namespace velmora::app::api_client {

common::Result<void> store_tokens(AppState& state, const std::string& access_token, const std::string& refresh_token) {
  auto pool = state.pool();
  if (!pool) return common::fail(pool.error());
  // The token source writes the record the same way and publishes the access token.
  return StoreTokenSource(*pool, state.access_token_cache).store_tokens(access_token, refresh_token);
}

}  // namespace velmora::app::api_client
