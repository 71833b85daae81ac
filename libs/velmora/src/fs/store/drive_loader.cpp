/*
 * Builds the in-memory drive list from the velmora_drives table and mends the stored rows on the
 * way. The default flag is repaired before the rows are read, so the loaded drives already show
 * it; then missing colors are filled in, paths are normalized, and the manager is filled last.
 * Failures along the way are logged and do not stop the load. When the list is empty, the
 * bootstrap makes a first drive under the documents folder, adds it to the manager and inserts its
 * row.
 */
#include "velmora/fs/store/drive_loader.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "common/uuid.h"
#include "ovri/redarudivez/sqlite/pool.h"
#include "velmora/fs/store/drive_deadline.h"

namespace velmora::fs::store {

namespace sql = ovri::redarudivez::sqlite;

namespace {

constexpr std::string_view kTarget = "velmora_lib::commands::storage";
constexpr std::string_view kShelterTarget = "velmora_lib::commands::shelter";

}  // namespace

// The columns are read by position, so their order must match the SELECT in load_drive_manager.
common::Result<Drive> drive_from_row(const sql::Row& row) {
  Drive d;
  auto id = sql::as_text(row[0]);
  auto label = sql::as_text(row[1]);
  auto path = sql::as_text(row[2]);
  auto tier = sql::as_optional_text(row[3]);
  auto max_bytes = sql::as_optional_int(row[4]);
  auto is_default = sql::as_int(row[5]);
  auto enabled = sql::as_int(row[6]);
  auto color = sql::as_optional_text(row[7]);
  // The first column that failed to convert, in column order, gives the error for the whole row.
  for (const common::Error* e : {id ? nullptr : &id.error(), label ? nullptr : &label.error(),
                                 path ? nullptr : &path.error(), tier ? nullptr : &tier.error(),
                                 max_bytes ? nullptr : &max_bytes.error(), is_default ? nullptr : &is_default.error(),
                                 enabled ? nullptr : &enabled.error(), color ? nullptr : &color.error()}) {
    if (e != nullptr) return common::fail(*e);
  }
  // Checked before the cast to unsigned, where -1 would turn into 18446744073709551615.
  if (*max_bytes && **max_bytes < 0) {
    return common::fail("invalid value for max_bytes: " + std::to_string(**max_bytes));
  }
  d.id = std::move(*id);
  d.label = std::move(*label);
  d.path = std::filesystem::path(std::move(*path));
  // A null or unrecognized tier does not cost the row: the empty text fails to parse and ends as
  // Unknown.
  d.speed_tier = parse_speed_tier(tier->value_or("")).value_or(SpeedTier::Unknown);
  if (*max_bytes) d.max_bytes = static_cast<std::uint64_t>(**max_bytes);
  d.is_default = *is_default != 0;
  d.enabled = *enabled != 0;
  d.color = std::move(*color);
  return d;
}

DriveManager load_drive_manager(sql::Pool& pool) {
  return load_drive_manager(pool, platform::disk::FsWatchdog::shared(), drive_deadline(&pool));
}

DriveManager load_drive_manager(sql::Pool& pool, platform::disk::FsWatchdog& watchdog,
                                std::chrono::milliseconds deadline) {
  DriveManager manager;
  // A store that holds drives but no default (as a removal of the default
  // drive that died half-way could leave it) gets its oldest drive as the
  // default again, in one statement.
  auto repaired = pool.execute_changes(
      "UPDATE velmora_drives SET is_default = 1 WHERE id = (SELECT id FROM velmora_drives ORDER BY created_at "
      "LIMIT 1) AND NOT EXISTS (SELECT 1 FROM velmora_drives WHERE is_default = 1)");
  // Zero changed rows means that a default exists or the table is empty.
  if (repaired && *repaired > 0) {
    common::log::warn(kTarget, "No default drive in the store — the oldest drive is the default again");
  } else if (!repaired) {
    common::log::warn(kTarget, "Failed to repair the default drive",
                      {common::log::field("error", repaired.error().message)});
  }
  auto rows =
      pool.query("SELECT id, label, path, speed_tier, max_bytes, is_default, enabled, color FROM velmora_drives");
  auto give_up = [](const common::Error& e) {
    common::log::warn(kTarget,
                      fmt::format("Failed to load VelStore drives: {} — starting with empty DriveManager", e.message));
    return DriveManager{};
  };
  if (!rows) return give_up(rows.error());

  std::vector<Drive> drives;
  for (const auto& row : *rows) {
    auto d = drive_from_row(row);
    if (!d) {
      // One bad row must not cost the user every other drive.
      std::string id = "?";
      // The id is wanted for the log only: "?" stays when the row has no columns or its id cannot
      // be read either.
      if (auto text = row.empty() ? std::nullopt : std::optional(sql::as_text(row[0])); text && *text) id = **text;
      common::log::warn(kTarget, "Skipping VelStore drive row that cannot be read",
                        {common::log::field("id", id), common::log::field("error", d.error().message)});
      continue;
    }
    drives.push_back(std::move(*d));
  }

  // Counting starts after the drives that have a color: with two colored, the next ones get
  // entries 2 and 3 of DRIVE_COLORS, wrapping round at its end.
  size_t counter = static_cast<size_t>(
      std::count_if(drives.begin(), drives.end(), [](const Drive& d) { return d.color.has_value(); }));
  std::vector<std::pair<std::string, std::string>> backfill;
  for (auto& d : drives) {
    if (d.color) continue;
    d.color = std::string(DRIVE_COLORS[counter % DRIVE_COLORS.size()]);
    ++counter;
    backfill.emplace_back(d.id, *d.color);
  }
  // The colors are already set in memory, so a failed write costs only the stored copy; the row
  // stays without a color and is filled again at the next load.
  for (const auto& [id, color] : backfill) {
    const sql::Value params[] = {color, id};
    if (auto r = pool.execute("UPDATE velmora_drives SET color = ? WHERE id = ?", params); r) {
      common::log::info(kTarget, "Backfilled drive color",
                        {common::log::field("id", id), common::log::field("color", color)});
    } else {
      common::log::warn(kTarget, "Failed to backfill drive color",
                        {common::log::field("id", id), common::log::field("error", r.error().message)});
    }
  }

  for (auto& d : drives) {
    auto normalized = normalize_drive_path(d.path);
    // A path that already ends in a Velmora folder is done here, without asking the disk.
    if (normalized == d.path) continue;
    // Only a folder that is there: under an unmounted volume the repair would
    // make folders on the disk below, and a dead mount would hold start-up.
    auto present = watchdog.run(d.path, deadline, [path = d.path] {
      std::error_code ec;
      return std::filesystem::is_directory(path, ec);
    });
    // Empty means the drive did not answer, false that it answered but has no such folder. Either
    // way the drive keeps its old path, in memory and in the store, and the next load tries again.
    if (!present || !*present) {
      common::log::warn(kTarget, "Failed to normalize drive path",
                        {common::log::field("id", d.id),
                         common::log::field("error", present ? "drive folder not found: " + path_text(d.path)
                                                             : drive_not_responding(deadline))});
      continue;
    }
    std::error_code ec;
    std::filesystem::create_directories(normalized, ec);  // a failure is not fatal
    // The exact bytes go into the store, not the lossy text used for the log.
    const sql::Value params[] = {normalized.native(), d.id};
    if (auto r = pool.execute("UPDATE velmora_drives SET path = ? WHERE id = ?", params); r) {
      common::log::info(kTarget, "Normalized drive path",
                        {common::log::field("id", d.id), common::log::field("old", path_text(d.path)),
                         common::log::field("new", path_text(normalized))});
      // Set only once the row is updated, so memory and store name the same path.
      d.path = std::move(normalized);
    } else {
      common::log::warn(kTarget, "Failed to normalize drive path",
                        {common::log::field("id", d.id), common::log::field("error", r.error().message)});
    }
  }

  // Goes round add_drive, so its check for equal paths and its changes to the default flag do not
  // apply: the drives keep the flags their rows had.
  for (auto& d : drives) manager.drives().push_back(std::move(d));
  common::log::info(
      kTarget, "VelStore drives loaded from DB",
      {common::log::field("count", manager.drives().size()), common::log::field("backfilled", backfill.size())});
  return manager;
}

std::optional<std::filesystem::path> bootstrap_default_drive(
    DriveManager& manager, sql::Pool& pool, const std::optional<std::filesystem::path>& documents_dir) {
  // A timeout is folded into "nothing made" here; the overload below reports it as an error.
  return bootstrap_default_drive(manager, pool, documents_dir, platform::disk::FsWatchdog::shared(),
                                 drive_deadline(&pool))
      .value_or(std::nullopt);
}

common::Result<std::optional<std::filesystem::path>> bootstrap_default_drive(
    DriveManager& manager, sql::Pool& pool, const std::optional<std::filesystem::path>& documents_dir,
    platform::disk::FsWatchdog& watchdog, std::chrono::milliseconds deadline) {
  // Nothing to do when a drive exists or no documents folder is known; this is a success without a
  // path, not an error.
  if (!manager.drives().empty() || !documents_dir) return std::nullopt;
  const std::filesystem::path folder = *documents_dir / "Velmora";
  // Documents on a dead mount must not hold the store's opening.
  const auto made = watchdog.run(folder, deadline, [folder] {
    // Making "Masters" also makes the Velmora folder above it.
    for (const char* sub : {"Masters", "Stems"}) {
      std::error_code ec;
      std::filesystem::create_directories(folder / sub, ec);  // failures are ignored
    }
    return true;
  });
  // The task returns true even when a folder could not be made, so this branch means only that the
  // watchdog got no answer. Nothing has been added to the manager or the store yet.
  if (!made) {
    const std::string error = drive_not_responding(deadline);
    common::log::warn(kShelterTarget, "Default VelStore drive not created",
                      {common::log::field("path", path_text(folder)), common::log::field("error", error)});
    return common::fail(error, "timeout");
  }
  // Drive ids are random (version 4), like those of the drives a user registers.
  Drive drive = new_drive_record(common::new_uuid_v4(), folder);
  drive.is_default = true;
  drive.color = std::string(DRIVE_COLORS[0]);
  // A copy for the INSERT, since add_drive takes the drive itself.
  const Drive row = drive;
  if (!manager.add_drive(std::move(drive))) return std::nullopt;
  const sql::Value params[] = {row.id, row.label, row.path.native(), *row.color};
  // Without its row the drive lives in memory for this run and is made again next time.
  (void)pool.execute("INSERT INTO velmora_drives (id, label, path, is_default, color) VALUES (?, ?, ?, 1, ?)", params);
  common::log::info(kShelterTarget, "Bootstrapped default VelStore drive",
                    {common::log::field("path", path_text(folder))});
  return std::optional<std::filesystem::path>(folder);
}

}  // namespace velmora::fs::store
