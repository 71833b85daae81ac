#pragma once
// Where the encrypted store lives: the folder "tarnic" in the data folder,
// with the database file and the marker file written once it has opened.

#include <filesystem>

#include "common/paths.h"

namespace ovri::redarudivez::sqlite {

inline constexpr const char* kStoreFolder = "tarnic";
inline constexpr const char* kDatabaseFile = "tarnic-local-master.db";
inline constexpr const char* kMarkerFile = ".velmora-shelter-init";

inline std::filesystem::path store_dir() { return common::paths::data_dir() / kStoreFolder; }
inline std::filesystem::path database_path() { return store_dir() / kDatabaseFile; }
inline std::filesystem::path shelter_marker_path() { return store_dir() / kMarkerFile; }

}  // namespace ovri::redarudivez::sqlite
