#pragma once
// The update lock: the service API stays locked while the interface has
// recorded a required update ("update.api_locked" = "true") that this build
// does not satisfy ("update.api_locked_since" = the required version).

#include <string_view>

#include "common/result.h"
#include "ovri/redarudivez/sqlite/pool.h"

namespace ovri::vivazo {

inline constexpr std::string_view kApiLockedKey = "update.api_locked";
inline constexpr std::string_view kApiLockedSinceKey = "update.api_locked_since";

// True while the lock holds. Clears the lock when it has no required version
// or when `current_version` is at or above it. Errors: "DB error: {}",
// "Invalid current version '{}': {}", "Invalid required version '{}': {}".
common::Result<bool> check_update_lock(redarudivez::sqlite::Pool& pool, std::string_view current_version);

}  // namespace ovri::vivazo
