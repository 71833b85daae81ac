#pragma once
// The store of a process whose database key dies with it (the memory
// keychain): a folder of its own, <store folder>/memory-keychain/store-XXXXXX,
// never the application's database file. A later start with a keychain that
// keeps its key therefore finds the application's store as it was; the
// throw-away store itself can never be opened again once its process ends.
//
// Each such folder is held with flock(2) for the life of its process (the
// lock goes with the process, however it ends). Opening any store removes the
// folders that nobody holds any more; making and removing both take the lock
// of memory-keychain/ itself, so a folder being made is never taken for
// abandoned.

#include <cstddef>
#include <filesystem>

#include "common/result.h"
#include "ovri/redarudivez/sqlite/store_paths.h"

namespace ovri::redarudivez::sqlite {

inline constexpr const char* kThrowawayFolder = "memory-keychain";

inline std::filesystem::path throwaway_root() { return store_dir() / kThrowawayFolder; }

// This process's throw-away database file: its folder is made and locked on
// the first call; later calls answer the same path. Fails with the I/O
// StorageError "failed to create database directory '{}': {}".
common::Result<std::filesystem::path> throwaway_database_path();

// Removes the throw-away stores of processes that have ended; answers how
// many went. Never touches a store whose process still runs, this one's
// included.
std::size_t remove_abandoned_throwaway_stores();

}  // namespace ovri::redarudivez::sqlite
