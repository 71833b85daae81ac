#pragma once
// Key/value settings of the interface in velmora_settings. Values are texts;
// booleans are "true" and "false". Errors read "DB error: {}".

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "ovri/redarudivez/sqlite/pool.h"

namespace ovri::vivazo {

// The value, or none when no row has that key.
common::Result<std::optional<std::string>> get_setting(redarudivez::sqlite::Pool& pool, std::string_view key);

// Inserts the row, or replaces the value of the existing row and sets its
// updated_at to now (UTC, milliseconds, trailing Z), in one transaction.
common::Result<void> set_setting(redarudivez::sqlite::Pool& pool, std::string_view key, std::string_view value);

}  // namespace ovri::vivazo
