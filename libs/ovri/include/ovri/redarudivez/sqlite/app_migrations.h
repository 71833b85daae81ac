#pragma once
// The application's tables, as migration lists: "auth" (credentials) and
// "velmora" (settings, drives, drive purposes, run index). A released
// migration's text never changes, white space included: a schema change is a
// new migration with a higher version.

#include <vector>

#include "ovri/redarudivez/sqlite/migration.h"

namespace ovri::redarudivez::sqlite {

inline constexpr const char* kAuthNamespace = "auth";
inline constexpr const char* kVelmoraNamespace = "velmora";

// auth: v1 create_credentials.
const std::vector<Migration>& auth_migrations();

// velmora: v1 create_velmora_settings, v3 create_velmora_drives,
// v4 create_velmora_drive_purposes, v5 create_velmora_stems_index,
// v6 add_stems_metadata, v7 add_drive_color (there is no v2).
const std::vector<Migration>& velmora_migrations();

}  // namespace ovri::redarudivez::sqlite
