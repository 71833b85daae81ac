/*
 * Brings the schema of one namespace up to date and reports what was applied, what was skipped and
 * the resulting version. run_migrations works on a single leased connection and puts the whole
 * list into one transaction, so a failure at any entry also undoes the entries applied before it
 * in the same run. Entries already recorded in sys_migrations are checked by SHA-256 and skipped.
 * The sys_migrations table has to exist before the call.
 */
#include "ovri/redarudivez/sqlite/migration.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "ovri/redarudivez/sqlite/ids.h"
#include "ovri/redarudivez/sqlite/storage_error.h"

namespace ovri::redarudivez::sqlite {

namespace {

constexpr std::string_view kTarget = "ovri::redarudivez::sqlite::migration";

common::Error migration_error(std::string message) { return storage_error(StorageErrorKind::Migration, message); }

std::string version_text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "None"; }

}  // namespace

common::Result<MigrationReport> run_migrations(const MigrationRunner& runner,
                                               const std::vector<Migration>& migrations) {
  const std::string& ns = runner.name_space;
  common::log::info(kTarget, "running migrations",
                    {common::log::field("namespace", ns), common::log::field("total", migrations.size())});

  // The transaction belongs to this connection, so the statements below go through conn and not
  // through the pool. With a pool of one connection, a call on the pool here would wait for itself
  // until it timed out.
  auto lease = runner.pool->acquire();
  if (!lease) return common::fail(migration_error("failed to acquire connection: " + lease.error().message));
  Connection& conn = **lease;

  // Takes the write lock before the first check, so two processes that start together cannot both
  // find a version missing and apply it twice.
  if (auto r = conn.execute("BEGIN EXCLUSIVE"); !r) {
    return common::fail(migration_error("failed to begin exclusive transaction: " + r.error().message));
  }
  // Every failure inside the transaction ends it before the connection goes back.
  auto abort = [&conn](common::Error error) {
    (void)conn.execute("ROLLBACK");
    return common::fail(std::move(error));
  };

  MigrationReport report{.name_space = ns};
  for (const auto& m : migrations) {
    const Value key[] = {ns, m.version};
    auto row = conn.query_optional("SELECT checksum FROM sys_migrations WHERE namespace = ? AND version = ?", key);
    if (!row)
      return abort(migration_error(fmt::format("failed to check migration v{}: {}", m.version, row.error().message)));
    if (*row) {
      auto stored = as_optional_text((**row)[0]);
      if (!stored) {
        return abort(
            migration_error(fmt::format("failed to check migration v{}: {}", m.version, stored.error().message)));
      }
      const std::string current = sha256_hex(m.sql);
      // A NULL checksum becomes an empty text, which cannot equal a 64-character digest, so it
      // ends as a mismatch.
      const std::string stored_text = stored->value_or("");
      if (stored_text == current) {
        common::log::debug(kTarget, "migration already applied, skipping",
                           {common::log::field("namespace", ns), common::log::field("version", m.version),
                            common::log::field("name", m.name)});
        ++report.skipped;
        continue;
      }
      return abort(migration_error(fmt::format(
          "checksum mismatch for {}:v{} '{}': expected '{}', got '{}'. Migration SQL has changed after being applied.",
          ns, m.version, m.name, stored_text, current)));
    }

    common::log::debug(kTarget, "applying migration",
                       {common::log::field("namespace", ns), common::log::field("version", m.version),
                        common::log::field("name", m.name)});
    // The text is cut at every semicolon, even inside quotes, SQL comments or trigger bodies, so a
    // migration must not have one there. It must not begin or end a transaction either.
    std::string_view sql = m.sql;
    size_t pos = 0;
    // The bound includes sql.size() so that the loop ends cleanly with or without a final
    // semicolon: for "A; B" the pieces are "A" and "B", after which pos is 5 and the size 4.
    while (pos <= sql.size()) {
      size_t end = sql.find(';', pos);
      if (end == std::string_view::npos) end = sql.size();
      std::string_view piece = common::trim(sql.substr(pos, end - pos));
      pos = end + 1;
      if (piece.empty()) continue;
      if (auto r = conn.execute(piece); !r) {
        return abort(migration_error(
            fmt::format("failed to execute {}:v{} '{}': {}", ns, m.version, m.name, r.error().message)));
      }
    }

    // Written in the same transaction as the changes, so the schema and its record are kept or
    // undone together.
    const Value record[] = {new_uuid_v7(), ns, m.version, m.name, sha256_hex(m.sql)};
    if (auto r = conn.execute(
            "INSERT INTO sys_migrations (id, namespace, version, name, checksum) VALUES (?, ?, ?, ?, ?)", record);
        !r) {
      return abort(migration_error(fmt::format("failed to record {}:v{}: {}", ns, m.version, r.error().message)));
    }
    ++report.applied;
  }

  if (auto r = conn.execute("COMMIT"); !r) {
    return abort(migration_error("failed to commit: " + r.error().message));
  }

  // The migrations are committed by now. An error from here on undoes nothing, and the next run
  // skips them.
  const Value nsp[] = {ns};
  auto max = conn.query_optional("SELECT MAX(version) FROM sys_migrations WHERE namespace = ?", nsp);
  if (!max) return common::fail(migration_error("failed to query current version: " + max.error().message));
  // MAX gives one row even when nothing matches, holding NULL; current_version then stays empty
  // and is logged as "None".
  if (*max) {
    auto v = as_optional_int((**max)[0]);
    if (!v) return common::fail(migration_error("failed to query current version: " + v.error().message));
    report.current_version = *v;
  }
  common::log::info(kTarget, "migration run complete",
                    {common::log::field("namespace", ns), common::log::field("applied", report.applied),
                     common::log::field("skipped", report.skipped),
                     common::log::field("current_version", version_text(report.current_version))});
  return report;
}

}  // namespace ovri::redarudivez::sqlite
