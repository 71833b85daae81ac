/*
 * Opens the application's database with a key from the keychain and serves the settings kept in
 * it. init_shelter picks a keychain; open_shelter then creates the pool, runs the migrations,
 * publishes the pool in the app state, sets up token handling, loads the drives, clears leftover
 * separation runs and writes the marker file. The later steps need a migrated pool, and the marker
 * must come after them. A memory keychain leads to a throw-away database and leaves no marker. The
 * setting commands and the update lock check answer with an error while there is no pool.
 */
#include "commands/shelter/shelter_commands.h"

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "api_client/store_token_source.h"
#include "common/log.h"
#include "common/paths.h"
#include "lib/build_info.h"
#include "ovri/redarudivez/sqlite/app_migrations.h"
#include "ovri/redarudivez/sqlite/create_pool.h"
#include "ovri/redarudivez/sqlite/storage_error.h"
#include "ovri/redarudivez/sqlite/store_paths.h"
#include "ovri/redarudivez/sqlite/throwaway_store.h"
#include "ovri/vivazo/settings.h"
#include "ovri/vivazo/update_lock.h"
#include "platform/keychain/file_keychain.h"
#include "tools/separation_run/run_folders.h"
#include "tools/separation_run/run_index.h"
#include "tools/separation_run/unfinished_run.h"
#include "velmora/fs/store/drive_deadline.h"
#include "velmora/fs/store/drive_loader.h"

namespace velmora::app::commands::shelter {

namespace {

namespace sql = ovri::redarudivez::sqlite;
namespace fs = std::filesystem;
using common::log::field;

constexpr std::string_view kTarget = "velmora_lib::commands::shelter";

Json status(bool ready) { return Json{{"ready", ready}}; }

// True when `inner` lies inside `outer` (lexically).
bool inside(const fs::path& inner, const fs::path& outer) {
  // Whole path elements are compared, so "/a/b/key" is inside "/a/b" but "/a/bc" is not. Equal
  // paths count as inside.
  auto a = fs::absolute(inner).lexically_normal();
  auto b = fs::absolute(outer).lexically_normal();
  auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  // An outer path ending in a slash has an empty last element after normalizing: for "/a/b/" the
  // mismatch with "/a/b/key" stops there, and the path still counts as matched. The end test comes
  // first because bi must not be read at the end.
  return bi == b.end() || (std::next(bi) == b.end() && bi->empty());
}

// Held by open_shelter from its second readiness check until it returns.
std::mutex g_opening;

}  // namespace

// Picks the keychain the environment asks for and turns each failure into a Keychain storage error
// with the same prefix. A file keychain is refused when its file lies in the store folder and
// otherwise accepted with a warning; a memory keychain is accepted with a warning as well.
common::Result<std::shared_ptr<platform::Keychain>> application_keychain() {
  auto keychain = platform::keychain_from_environment();
  if (!keychain) {
    return common::fail(sql::storage_error(sql::StorageErrorKind::Keychain,
                                           "failed to create keyring entry: " + keychain.error().message));
  }
  if (const auto* file = dynamic_cast<const platform::FileKeychain*>(keychain->get())) {
    if (inside(file->file(), sql::store_dir())) {
      return common::fail(
          sql::storage_error(sql::StorageErrorKind::Keychain,
                             "failed to create keyring entry: " +
                                 platform::keychain_failure("the file keychain must lie outside the store folder " +
                                                            sql::store_dir().string())
                                     .message));
    }
    common::log::warn(kTarget,
                      "using the file keychain: the database key is only as safe as this file; use it only on "
                      "machines without a desktop keychain",
                      {field("file", file->file().string())});
  }
  if ((*keychain)->kind() == "memory") {
    common::log::warn(kTarget,
                      "using the memory keychain: the database key dies with this process, so it opens a "
                      "throw-away store of its own and leaves the application's store as it is",
                      {field("store", sql::throwaway_root().string())});
  }
  return keychain;
}

// Succeeds at once when the store is already open, so it can be called again. An error before the
// pool is published leaves the app state as it was, and a later call starts over.
Reply open_shelter(Managed& managed, platform::Keychain& keychain, KeyLife key_life) {
  AppState& state = *managed.app_state;
  if (state.store_ready()) {
    common::log::info(kTarget, "shelter already initialized");
    return status(true);
  }
  // One opening at a time: a second call waits here and then finds the store open.
  std::lock_guard opening(g_opening);
  // Looked at again under the mutex: if two calls both saw a closed store above, the second gets
  // here after the first has opened it and must not create another pool.
  if (state.store_ready()) {
    common::log::info(kTarget, "shelter already initialized");
    return status(true);
  }

  common::log::info(kTarget, "initializing RedaRudivez — requesting keychain access");
  sql::remove_abandoned_throwaway_stores();
  sql::ShelterConfig config = sql::shelter_config();
  if (key_life == KeyLife::ThisProcess) {
    auto throwaway = sql::throwaway_database_path();
    if (!throwaway) {
      common::log::error(kTarget, "failed to create SQLite pool (keychain denied?)",
                         {field("err", throwaway.error().message)});
      return std::unexpected("Failed to initialize secure storage: " + throwaway.error().message);
    }
    config.database_path = throwaway->string();
  }
  auto created = sql::create_pool(config, keychain);
  if (!created) {
    common::log::error(kTarget, "failed to create SQLite pool (keychain denied?)",
                       {field("err", created.error().message)});
    return std::unexpected("Failed to initialize secure storage: " + created.error().message);
  }
  DbPool pool = std::move(*created);
  common::log::info(kTarget, "SQLite pool created, running migrations");

  // One row for each migration set: its namespace, its steps and its texts for the log and the
  // reply.
  struct Run {
    const char* name_space;
    const std::vector<sql::Migration>& list;
    const char* failed_log;
    const char* failed_reply;
    const char* done_log;
  };
  const Run runs[] = {
      {sql::kAuthNamespace, sql::auth_migrations(), "auth migrations failed",
       "Auth migration failed: ", "auth migrations complete"},
      {sql::kVelmoraNamespace, sql::velmora_migrations(), "velmora migrations failed",
       "Velmora migration failed: ", "velmora migrations complete"},
  };
  // Goes in table order and stops at the first failure, so a failed auth migration keeps the
  // velmora ones from starting.
  for (const auto& run : runs) {
    auto report = sql::run_migrations({pool, run.name_space}, run.list);
    if (!report) {
      common::log::error(kTarget, run.failed_log, {field("err", report.error().message)});
      return std::unexpected(run.failed_reply + report.error().message);  // the pool closes with this call
    }
    common::log::info(kTarget, run.done_log,
                      {field("applied", report->applied), field("skipped", report->skipped),
                       field("version", report->current_version ? std::to_string(*report->current_version) : "None")});
  }

  common::log::info(kTarget, "storing pool in app state");
  // Published only after both migration sets, so no command that takes the pool from the app state
  // sees a half-migrated database.
  if (state.db_pool.set(pool)) {
    common::log::info(kTarget, "pool stored successfully");
    // Two layers to test: the read may fail, and a read that works may find no stored token.
    // Neither stops the opening; the cache is just not filled.
    if (auto token = api_client::read_access_token(state); token && *token) {
      state.access_token_cache->set(std::move(**token));
    }
    set_token_source(state.api_client, std::make_shared<api_client::StoreTokenSource>(pool, state.access_token_cache));
    common::log::info(kTarget, "token auto-refresh registered");
  } else {
    common::log::warn(kTarget, "pool already set (duplicate init_shelter call)");
    // The rest of the function goes on with the pool that was stored first; this call's reference
    // to the one it made is let go.
    pool = *state.db_pool.get();
  }

  common::log::info(kTarget, "loading VelStore drives...");
  common::log::info(kTarget, "pool available, calling load_drive_manager");
  auto drives = velmora::fs::store::load_drive_manager(*pool);
  common::log::info(kTarget, "drive manager loaded", {field("count", drives.drives().size())});
  // A default drive is made only for an empty list, and only when a home directory is known.
  if (drives.drives().empty() && common::paths::home_dir()) {
    velmora::fs::store::bootstrap_default_drive(drives, *pool, common::paths::documents_dir());
  }
  {
    // The list was loaded without this lock, which is needed only to put the finished manager in
    // place.
    std::unique_lock lock(managed.drives->lock);
    managed.drives->manager = std::move(drives);
  }

  // What separation runs of earlier processes left half-made goes now. A
  // throw-away store holds none of their index rows, so it leaves them be.
  if (key_life == KeyLife::Lasting) {
    namespace run = tools::separation_run;
    // Runs put their folders on the registered drives, or without one in the fallback folder.
    std::vector<fs::path> roots{run::fallback_root()};
    {
      std::shared_lock lock(managed.drives->lock);
      // Read from the shared manager, because the local drives was moved into it above and no
      // longer holds the list.
      for (const auto& drive : managed.drives->manager.drives()) roots.push_back(drive.path);
    }
    // Needs the open pool: the callback looks up whether a run id has an index row.
    run::clear_unfinished_runs(run::unfinished_runs_dir(),
                               {.roots = std::move(roots),
                                .indexed = [&pool](const std::string& id) { return run::run_indexed(*pool, id); },
                                .deadline = velmora::fs::store::drive_deadline(pool.get())});
  }

  if (key_life == KeyLife::ThisProcess) {
    common::log::warn(kTarget, "shelter init flag not written: the database key lives only as long as this process");
    return status(true);
  }
  const fs::path marker = sql::shelter_marker_path();
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  {
    // Each lasting opening writes this afresh. is_keychain_authorized tests only that the file
    // exists, not what it says.
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << "ok";
  }
  common::log::info(kTarget, "shelter init flag written", {field("flag", marker.string())});
  return status(true);
}

void register_shelter_commands(Router& router) {
  router.add("init_shelter", Run::Blocking, {}, [](Context& ctx) -> Reply {
    // Checked before the keychain is asked for, so a repeated call neither builds one nor logs its
    // warnings again.
    if (ctx.state.app_state->store_ready()) {
      common::log::info(kTarget, "shelter already initialized");
      return status(true);
    }
    auto keychain = application_keychain();
    if (!keychain) {
      common::log::error(kTarget, "failed to create SQLite pool (keychain denied?)",
                         {field("err", keychain.error().message)});
      return std::unexpected("Failed to initialize secure storage: " + keychain.error().message);
    }
    // A key that dies with the process must neither touch the application's
    // store nor mark the machine as set up: the next start could not open them.
    return open_shelter(ctx.state, **keychain,
                        (*keychain)->kind() == "memory" ? KeyLife::ThisProcess : KeyLife::Lasting);
  });

  router.add("get_shelter_status", Run::Task, {},
             [](Context& ctx) -> Reply { return status(ctx.state.app_state->store_ready()); });

  router.add<std::string>("get_setting", Run::Local, {"key"}, [](Context& ctx, std::string key) -> Reply {
    auto pool = ctx.state.app_state->pool();
    if (!pool) return std::unexpected(pool.error().message);
    auto value = ovri::vivazo::get_setting(**pool, key);
    if (!value) return std::unexpected(value.error().message);
    // A key with no value answers null; a failed read has already become an error above.
    return *value ? Json(**value) : Json(nullptr);
  });

  router.add<std::string, std::string>("set_setting", Run::Local, {"key", "value"},
                                       [](Context& ctx, std::string key, std::string value) -> Reply {
                                         auto pool = ctx.state.app_state->pool();
                                         if (!pool) return std::unexpected(pool.error().message);
                                         if (auto r = ovri::vivazo::set_setting(**pool, key, value); !r)
                                           return std::unexpected(r.error().message);
                                         return Json(nullptr);
                                       });

  router.add("check_update_lock", Run::Local, {}, [](Context& ctx) -> Reply {
    auto pool = ctx.state.app_state->pool();
    if (!pool) return std::unexpected(pool.error().message);
    // The running application's version goes in with the pool. A failed check becomes an error
    // reply, so it cannot be taken for "not locked".
    auto locked = ovri::vivazo::check_update_lock(**pool, app_version());
    if (!locked) return std::unexpected(locked.error().message);
    return Json(*locked);
  });
}

}  // namespace velmora::app::commands::shelter
