#pragma once
// Storing a new sign-in token pair from the commands (sign-in, refresh): the
// credential record "velmora-app" (OAuth, no profile), and the shared
// access-token cell, which is kept in step with the stored record.

#include <string>

#include "common/result.h"
#include "state/app_state.h"

namespace velmora::app::api_client {

// Failures: kStoreNotReady, "Failed to build credentials: {}", "Failed to store tokens: {}".
common::Result<void> store_tokens(AppState& state, const std::string& access_token, const std::string& refresh_token);

}  // namespace velmora::app::api_client
