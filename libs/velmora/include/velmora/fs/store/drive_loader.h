#pragma once
// Filling the drive list from the encrypted store when it opens: colour
// backfill, path repair, and the default drive on first use.

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/result.h"
#include "ovri/redarudivez/sqlite/pool.h"
#include "platform/disk/fs_watchdog.h"
#include "velmora/fs/store/drive.h"

namespace velmora::fs::store {

// A drive from the columns id, label, path, speed_tier, max_bytes,
// is_default, enabled, color (in this order). An unknown tier reads as
// unknown; a value of the wrong type or a negative limit is an error.
common::Result<Drive> drive_from_row(const ovri::redarudivez::sqlite::Row& row);

// Every row of velmora_drives, after making the oldest drive (by creation
// time) the default when drives are stored and none is (warning "No default
// drive in the store — the oldest drive is the default again"). Never fails: a database error logs a warning
// and gives an empty manager; a row that cannot be read is skipped with a
// warning. Rows without a colour get the palette entry at (rows with a colour
// + colours handed out so far) modulo 10, written back; paths whose last
// folder is not "velmora" (any case) move into "Velmora", but only when the
// stored folder is there and answers within the drive deadline (else the
// path stays as stored, with a warning, until a later start).
DriveManager load_drive_manager(ovri::redarudivez::sqlite::Pool& pool);
// The same with the watchdog and deadline given (the first form uses the
// process-wide watchdog and the store's deadline setting).
DriveManager load_drive_manager(ovri::redarudivez::sqlite::Pool& pool, platform::disk::FsWatchdog& watchdog,
                                std::chrono::milliseconds deadline);

// When `manager` is empty and a documents folder is known: creates
// <documents>/Velmora with "Masters" and "Stems", adds it as the default
// drive (a random version 4 id, colour "#42a5f5") and inserts its row (a failed insert leaves the
// drive in memory for this run). Gives the new drive's folder, if any.
// The folders are made on the process-wide watchdog under the store's drive
// deadline; see below.
std::optional<std::filesystem::path> bootstrap_default_drive(DriveManager& manager,
                                                             ovri::redarudivez::sqlite::Pool& pool,
                                                             const std::optional<std::filesystem::path>& documents_dir);
// The same with the watchdog and deadline given. When the documents folder's
// mount does not answer within the deadline, no drive is added and no row is
// written (the next start tries again), a warning is logged and the error is
// "Drive path did not respond within {} s".
common::Result<std::optional<std::filesystem::path>> bootstrap_default_drive(
    DriveManager& manager, ovri::redarudivez::sqlite::Pool& pool,
    const std::optional<std::filesystem::path>& documents_dir, platform::disk::FsWatchdog& watchdog,
    std::chrono::milliseconds deadline);

}  // namespace velmora::fs::store
