/*
 * Keeps the registered drives in two places, the rows of velmora_drives and the list in
 * state.drives. A change runs as a transaction first, and when that fails the command returns
 * before the list is touched; the list then follows under its exclusive lock. Registration
 * resolves and checks the folder through the watchdog, looks for a row that already names it, and
 * creates the subfolders before it saves a row. Listing reads memory alone under the shared lock,
 * while purposes live in a table of their own and are read from the database at each request.
 */
#include "commands/storage/drive_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "commands/storage/storage_support.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "ovri/redarudivez/sqlite/pool.h"
#include "ovri/redarudivez/sqlite/transaction.h"
#include "velmora/fs/store/drive.h"
#include "velmora/fs/store/drive_deadline.h"
#include "velmora/fs/store/drive_loader.h"

namespace velmora::app::commands::storage {

namespace fs = std::filesystem;

namespace {

namespace sql = ovri::redarudivez::sqlite;
namespace store = velmora::fs::store;
using common::log::field;

constexpr std::string_view kDbError = "DB error: ";
constexpr std::string_view kManagerError = "DriveManager error: ";

// The stored drive of a folder, found again by its drive path or the folder itself.
common::Result<std::optional<store::Drive>> find_known_drive(sql::Pool& pool, const std::string& drive_path,
                                                             const std::string& resolved) {
  // Both texts are tried because a row may hold the normalised drive path or the folder just as it
  // was resolved. No match gives an empty optional, kept apart from a database error so that the
  // caller can go on to register the folder.
  const sql::Value params[] = {drive_path, resolved};
  auto row = pool.query_optional(
      "SELECT id, label, path, speed_tier, max_bytes, is_default, enabled, color FROM velmora_drives WHERE path = ? "
      "OR path = ?",
      params);
  if (!row) return common::fail(row.error());
  if (!*row) return std::optional<store::Drive>{};
  auto drive = store::drive_from_row(**row);
  if (!drive) return common::fail(drive.error());
  return std::optional<store::Drive>(std::move(*drive));
}

// Reads the first column of the first row, and takes a result without rows as 0. It runs on the
// caller's connection, so inside a transaction it already sees the rows which that transaction
// inserted or deleted.
common::Result<std::int64_t> count_rows(sql::Connection& conn, std::string_view query) {
  auto rows = conn.query(query);
  if (!rows) return common::fail(rows.error());
  if (rows->empty()) return 0;
  return sql::as_int((*rows)[0][0]);
}

}  // namespace

// The order matters: the lookup needs the normalised path, and the folders must exist before the
// row is saved, so that a folder which cannot be prepared leaves no row behind. One deadline value
// serves each watchdog call and the error text.
Reply register_velstore(Managed& state, const AddDriveRequest& request, platform::disk::FsWatchdog& watchdog) {
  auto pool_or = state.app_state->pool();
  if (!pool_or) return std::unexpected(pool_or.error().message);
  sql::Pool& pool = **pool_or;
  // A folder on a dead mount must not hold the command for ever.
  const auto deadline = store::drive_deadline(&pool);
  const auto not_responding = [&] { return std::unexpected(store::drive_not_responding(deadline)); };

  // The result has two layers: an empty outer one means the mount did not answer in time, while an
  // inner error means it answered that the path cannot be resolved. Each gets its own error text.
  auto resolved_or = watchdog.real_path(request.path, deadline);
  if (!resolved_or) return not_responding();
  auto& resolved = *resolved_or;
  if (!resolved)
    return std::unexpected(fmt::format("Cannot access path '{}': {}", request.path, resolved.error().message));
  // True only when stat succeeds and finds something other than a directory. A failing stat gives
  // false and lets the command go on, so a real problem shows up when the subfolders are created.
  // The path is captured by value, so work still stuck after the deadline does not depend on this
  // function's locals.
  auto is_file = watchdog.run(*resolved, deadline, [path = *resolved] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  });
  if (!is_file) return not_responding();
  if (*is_file) return std::unexpected(fmt::format("Path '{}' is not a directory", store::path_text(*resolved)));
  // Stored as text, a name that is not UTF-8 would come back as another
  // folder (with U+FFFD in it), and the runs would go there.
  if (!common::is_valid_utf8(resolved->native())) {
    return std::unexpected(fmt::format("Path '{}' is not valid UTF-8", store::path_text(*resolved)));
  }
  // From here on the drive folder counts, not the chosen one: choosing /data registers
  // /data/Velmora, and choosing /data/Velmora registers that same folder.
  const fs::path drive_path = store::normalize_drive_path(*resolved);
  const std::string drive_text = store::path_text(drive_path);

  auto known = find_known_drive(pool, drive_text, store::path_text(*resolved));
  if (!known) return failed(kDbError, known.error());
  if (*known) {
    common::log::info(kTarget, "Drive already registered — returning existing",
                      {field("id", (*known)->id), field("path", drive_text)});
    // Its stored tier, limit and flags; the path as this request names it.
    (*known)->path = drive_path;
    return store::drive_view(**known);
  }

  // Creating a subfolder also creates the drive folder above it when that is missing, and folders
  // that already exist are no error, so a folder used earlier can be registered again with its
  // contents kept.
  auto made = watchdog.run(drive_path, deadline, [drive_path]() -> common::Result<void> {
    for (const char* sub : {"Masters", "Stems"}) {
      std::error_code ec;
      fs::create_directories(drive_path / sub, ec);
      if (ec) return common::fail(fmt::format("Failed to create {} directory: {}", sub, common::os_error_text(ec)));
    }
    return {};
  });
  if (!made) return not_responding();
  if (!*made) return std::unexpected(made->error().message);

  store::Drive drive = store::new_drive_record(common::new_uuid_v4(), drive_path);
  drive.label = request.label;
  // A missing tier is parsed as empty text, and text that names no tier becomes Unknown instead of
  // failing the registration.
  drive.speed_tier = store::parse_speed_tier(request.speed_tier.value_or("")).value_or(store::SpeedTier::Unknown);
  // The column is a signed 64-bit integer: a larger limit is kept as its largest value.
  if (request.max_bytes) {
    // The comparison is made in unsigned 64 bits: 9223372036854775808 becomes 9223372036854775807,
    // so the cast to a signed value for the row below cannot turn negative.
    drive.max_bytes = std::min<std::uint64_t>(*request.max_bytes, std::numeric_limits<std::int64_t>::max());
  }
  // The row and its default flag are one change: a drive that is alone in
  // the store is never left without the flag.
  auto saved = sql::in_transaction(pool, kDbError, [&](sql::Connection& conn) -> common::Result<void> {
    // The number of drives that have a colour picks the next palette entry, wrapping round at the
    // end: with no coloured row the index is 0, with two it is 2 modulo the palette's size.
    // Reading inside the transaction ties the choice to the insert that uses it.
    auto coloured = conn.query("SELECT color FROM velmora_drives WHERE color IS NOT NULL");
    if (!coloured) return common::fail(common::with_context(kDbError, coloured.error()));
    drive.color = std::string(store::DRIVE_COLORS[coloured->size() % store::DRIVE_COLORS.size()]);
    const sql::Value row[] = {
        drive.id,
        drive.label,
        drive_text,
        std::string(store::to_string(drive.speed_tier)),
        drive.max_bytes ? sql::Value(static_cast<std::int64_t>(*drive.max_bytes)) : sql::Value(nullptr),
        *drive.color};
    // The default flag is not among the inserted columns; it is decided after the insert, once the
    // rows can be counted.
    if (auto r = conn.execute(
            "INSERT INTO velmora_drives (id, label, path, speed_tier, max_bytes, color)\nVALUES (?, ?, ?, ?, ?, ?)",
            row);
        !r) {
      return common::fail(common::with_context("Failed to save drive: ", r.error()));
    }
    // The count includes the row just inserted, so 1 means that this drive is alone and becomes
    // the default. A second drive counts 2 and leaves the existing default as it is.
    auto drives = count_rows(conn, "SELECT COUNT(*) FROM velmora_drives");
    if (!drives) return common::fail(common::with_context(kDbError, drives.error()));
    drive.is_default = *drives == 1;
    if (!drive.is_default) return {};
    const sql::Value id[] = {drive.id};
    if (auto r = conn.execute("UPDATE velmora_drives SET is_default = 1 WHERE id = ?", id); !r) {
      return common::fail(common::with_context("Failed to set default: ", r.error()));
    }
    return {};
  });
  if (!saved) return std::unexpected(saved.error().message);

  // Built only after the transaction, because the colour and the default flag are filled in by its
  // body.
  Json view = store::drive_view(drive);
  {
    std::unique_lock lock(state.drives->lock);
    if (auto r = state.drives->manager.add_drive(drive); !r) return failed(kManagerError, r.error());
  }
  common::log::info(kTarget, "VelStore drive registered",
                    {field("id", drive.id), field("label", drive.label), field("path", drive_text),
                     field("is_default", drive.is_default)});
  return view;
}

// An id without a row is not an error: the DELETE then removes nothing, a drive missing from the
// list is only logged, and the reply is still null.
Reply remove_velstore(Managed& state, const std::string& id) {
  auto pool_or = state.app_state->pool();
  if (!pool_or) return std::unexpected(pool_or.error().message);
  sql::Pool& pool = **pool_or;

  // The removal and the promotion of the next default are one change: a
  // process that dies between them must not leave the store without a default.
  std::optional<std::string> promoted;
  auto removed = sql::in_transaction(pool, kDbError, [&](sql::Connection& conn) -> common::Result<void> {
    // Cleared at the start so that a body that is run again does not keep the choice of an earlier
    // run.
    promoted.reset();
    const sql::Value key[] = {id};
    if (auto r = conn.execute("DELETE FROM velmora_drives WHERE id = ?", key); !r) {
      return common::fail(common::with_context("Failed to remove drive: ", r.error()));
    }
    auto remaining = conn.query("SELECT id FROM velmora_drives ORDER BY created_at");
    if (!remaining) return common::fail(common::with_context(kDbError, remaining.error()));
    if (remaining->empty()) return {};
    // Counted after the DELETE, so 0 means that the default itself went. With A (oldest, default),
    // B and C, removing A leaves no default and B is promoted; removing C still counts 1 and
    // changes nothing more.
    auto defaults = count_rows(conn, "SELECT COUNT(*) FROM velmora_drives WHERE is_default = 1");
    if (!defaults) return common::fail(common::with_context(kDbError, defaults.error()));
    if (*defaults != 0) return {};
    auto oldest = sql::as_text((*remaining)[0][0]);
    if (!oldest) return common::fail(common::with_context(kDbError, oldest.error()));
    const sql::Value params[] = {*oldest};
    if (auto r = conn.execute("UPDATE velmora_drives SET is_default = 1 WHERE id = ?", params); !r) {
      return common::fail(common::with_context("Failed to promote default: ", r.error()));
    }
    promoted = std::move(*oldest);
    return {};
  });
  if (!removed) return std::unexpected(removed.error().message);
  {
    std::unique_lock lock(state.drives->lock);
    // A failure here is logged and not returned, since the row is already gone from the database
    // and the command has done its work there.
    if (auto r = state.drives->manager.remove_drive(id); !r) {
      common::log::warn(kTarget, "DriveManager remove failed (may already be gone): " + r.error().message);
    }
    // The list follows the database's choice (the oldest drive), not its own order.
    if (promoted) (void)state.drives->manager.set_default_drive(*promoted);
  }
  common::log::info(kTarget, "VelStore drive removed", {field("id", id)});
  return Json(nullptr);
}

// Clears the flag on all rows, then sets it on one. The steps are only valid together, so the
// failure for an unknown id also takes back the clearing.
Reply set_default_velstore(Managed& state, const std::string& id) {
  auto pool_or = state.app_state->pool();
  if (!pool_or) return std::unexpected(pool_or.error().message);
  // One transaction: an id that matches no row must not leave the store
  // without a default.
  auto marked = sql::in_transaction(**pool_or, kDbError, [&](sql::Connection& conn) -> common::Result<void> {
    if (auto r = conn.execute("UPDATE velmora_drives SET is_default = 0"); !r) {
      return common::fail(common::with_context(kDbError, r.error()));
    }
    const sql::Value key[] = {id};
    // The number of changed rows is the test for existence: an UPDATE that matches no row succeeds
    // in SQLite and would otherwise pass unnoticed.
    auto changed = conn.execute_changes("UPDATE velmora_drives SET is_default = 1 WHERE id = ?", key);
    if (!changed) return common::fail(common::with_context(kDbError, changed.error()));
    // Uses the manager's prefix although the database found the gap, so an unknown id reads as
    // "DriveManager error: drive not found: ...".
    if (*changed == 0) return common::fail(common::with_context(kManagerError, store::drive_not_found(id)));
    return {};
  });
  if (!marked) return std::unexpected(marked.error().message);
  {
    std::unique_lock lock(state.drives->lock);
    if (auto r = state.drives->manager.set_default_drive(id); !r) return failed(kManagerError, r.error());
  }
  common::log::info(kTarget, "VelStore default drive set", {field("id", id)});
  return Json(nullptr);
}

// The shared lock is held until the views are built, so a registration or removal cannot change
// the list halfway through.
Reply list_velstores(Managed& state) {
  Json views = Json::array();
  std::shared_lock lock(state.drives->lock);
  for (const auto& drive : state.drives->manager.list_drives()) views.push_back(store::drive_view(drive));
  return views;
}

Reply set_drive_purpose(Managed& state, const SetPurposeRequest& request) {
  constexpr std::string_view kFailed = "Failed to set drive purpose: ";
  auto pool_or = state.app_state->pool();
  if (!pool_or) return std::unexpected(pool_or.error().message);
  // No UPSERT in this SQLite: update the purpose's row, else insert it.
  auto set = sql::in_transaction(**pool_or, {}, [&](sql::Connection& conn) -> common::Result<void> {
    const sql::Value update[] = {request.drive_id, request.purpose};
    // A count other than 0 means the purpose had a row, which now names the new drive. With 0 the
    // insert below adds the row, in the same transaction, so the two steps act as one replacement.
    auto changed = conn.execute_changes(
        "UPDATE velmora_drive_purposes SET drive_id = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE "
        "purpose = ?",
        update);
    if (!changed) return common::fail(changed.error());
    if (*changed != 0) return {};
    const sql::Value insert[] = {request.purpose, request.drive_id};
    return conn.execute("INSERT INTO velmora_drive_purposes (purpose, drive_id)\nVALUES (?, ?)", insert);
  });
  // The transaction was given an empty prefix and its body adds none, so the command's own prefix
  // is put on here, once, for a failure of either statement.
  if (!set) return failed(kFailed, set.error());
  common::log::info(kTarget, "Drive purpose set",
                    {field("purpose", request.purpose), field("drive_id", request.drive_id)});
  return Json(nullptr);
}

Reply get_drive_purposes(Managed& state) {
  auto pool_or = state.app_state->pool();
  if (!pool_or) return std::unexpected(pool_or.error().message);
  auto rows = (*pool_or)->query("SELECT purpose, drive_id FROM velmora_drive_purposes");
  if (!rows) return failed(kDbError, rows.error());
  Json out = Json::array();
  for (const auto& row : *rows) {
    // One value that cannot be read as text fails the whole reply, so the caller does not get a
    // partial list.
    auto purpose = sql::as_text(row[0]);
    if (!purpose) return failed(kDbError, purpose.error());
    auto drive_id = sql::as_text(row[1]);
    if (!drive_id) return failed(kDbError, drive_id.error());
    Json item = Json::object();
    item["purpose"] = std::move(*purpose);
    item["driveId"] = std::move(*drive_id);
    out.push_back(std::move(item));
  }
  return out;
}

// Binds each command name to its argument names and its function. Those that use the database run
// inside guarded, with "Task failed: " as the prefix; list_velstores only copies from memory and
// goes without. register_velstore gets the shared watchdog through its default argument.
void register_drive_commands(Router& router) {
  router.add<AddDriveRequest>("register_velstore", Run::Blocking, {"request"}, [](Context& ctx, AddDriveRequest r) {
    return guarded("Task failed: ", [&] { return register_velstore(ctx.state, r); });
  });
  router.add<std::string>("remove_velstore", Run::Local, {"id"}, [](Context& ctx, std::string id) {
    return guarded("Task failed: ", [&] { return remove_velstore(ctx.state, id); });
  });
  router.add<std::string>("set_default_velstore", Run::Local, {"id"}, [](Context& ctx, std::string id) {
    return guarded("Task failed: ", [&] { return set_default_velstore(ctx.state, id); });
  });
  router.add("list_velstores", Run::Task, {}, [](Context& ctx) { return list_velstores(ctx.state); });
  router.add<SetPurposeRequest>("set_drive_purpose", Run::Local, {"request"}, [](Context& ctx, SetPurposeRequest r) {
    return guarded("Task failed: ", [&] { return set_drive_purpose(ctx.state, r); });
  });
  router.add("get_drive_purposes", Run::Local, {},
             [](Context& ctx) { return guarded("Task failed: ", [&] { return get_drive_purposes(ctx.state); }); });
}

}  // namespace velmora::app::commands::storage
