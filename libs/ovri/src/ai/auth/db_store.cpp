/*
 * Keeps provider credentials as JSON text in the tarnic_credentials table, one row per id built
 * from provider and profile. Each operation derives the same id through credential_id, so a record
 * saved under a pair is found again only under that pair. Saving runs several statements on one
 * leased connection, while loading, deleting and checking are single statements sent through the
 * pool. Database and parse errors come back as configuration errors with a prefix naming the
 * operation.
 */
#include "ovri/ai/auth/db_store.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

#include "ovri/redarudivez/sqlite/pool.h"

namespace ovri::ai::auth {

namespace sql = redarudivez::sqlite;

namespace {

// "2026-03-04T05:06:07.089Z"
std::string utc_now_text() {
  // Cut to milliseconds first, then to seconds, so the difference is 0 to 999. The zero padding
  // turns 7 ms into ".007Z", which keeps the texts equally long and in time order when sorted.
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto ms = (now - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", secs, ms);
}

}  // namespace

std::string credential_id(std::string_view provider, std::optional<std::string_view> profile) {
  // No profile gives the bare provider, so "acme" stays "acme", and with profile "work" it becomes
  // "acme-work". Stored rows are keyed by this text, so changing the format orphans them.
  if (!profile) return std::string(provider);
  return std::string(provider) + "-" + std::string(*profile);
}

ProviderResult<void> DbCredentialStore::save_credentials(const AuthCredentials& credentials,
                                                         std::optional<std::string_view> profile) const {
  const std::string id = credential_id(credentials.provider, profile);
  const std::string json = serialize_credentials(credentials);
  const std::string now = utc_now_text();
  auto fail = [](const common::Error& e) {
    return std::unexpected(configuration_error("Failed to save credentials to DB: " + e.message));
  };

  // A transaction belongs to one connection, so every statement from BEGIN to COMMIT must go
  // through this lease and not through the pool.
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  sql::Connection& conn = **lease;
  // SQLite 3.15 has no UPSERT: update the row, insert it when there was none,
  // both inside one transaction.
  if (auto r = conn.execute("BEGIN IMMEDIATE"); !r) return fail(r.error());
  // Rolls back before the lease ends, so the connection does not return to the pool with a
  // transaction open. The rollback's own result is dropped in favour of the first error.
  auto abort = [&](const common::Error& e) {
    (void)conn.execute("ROLLBACK");
    return fail(e);
  };
  // The order follows the placeholders. created_at is left out of the update, so it keeps the time
  // of the first save.
  const sql::Value update[] = {json, now, id};
  auto changed =
      conn.execute_changes("UPDATE tarnic_credentials SET credentials = ?, updated_at = ? WHERE id = ?", update);
  if (!changed) return abort(changed.error());
  if (*changed == 0) {
    const sql::Value insert[] = {
        id, credentials.provider, profile ? sql::Value(std::string(*profile)) : sql::Value(nullptr), json, now, now};
    auto r = conn.execute(
        "INSERT INTO tarnic_credentials (id, provider, profile, credentials, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        insert);
    if (!r) return abort(r.error());
  }
  // A COMMIT that fails can leave the transaction open, so this path rolls back too.
  if (auto r = conn.execute("COMMIT"); !r) return abort(r.error());
  return {};
}

ProviderResult<std::optional<AuthCredentials>> DbCredentialStore::load_credentials(
    std::string_view provider, std::optional<std::string_view> profile) const {
  const std::string id = credential_id(provider, profile);
  const sql::Value params[] = {id};
  auto row = pool_->query_optional("SELECT credentials FROM tarnic_credentials WHERE id = ?", params);
  if (!row) return std::unexpected(configuration_error("Failed to load credentials from DB: " + row.error().message));
  // No row is a success with an empty optional, which callers must tell apart from an error.
  if (!*row) return std::optional<AuthCredentials>{};
  auto text = sql::as_text((**row)[0]);
  if (!text) return std::unexpected(configuration_error("Failed to load credentials from DB: " + text.error().message));
  auto record = parse_credentials(*text);
  if (!record) {
    return std::unexpected(
        configuration_error("Failed to parse stored credentials for '" + id + "': " + record.error().message));
  }
  return std::optional<AuthCredentials>{std::move(*record)};
}

ProviderResult<void> DbCredentialStore::delete_credentials(std::string_view provider,
                                                           std::optional<std::string_view> profile) const {
  const sql::Value params[] = {credential_id(provider, profile)};
  // The number of deleted rows is not looked at, so deleting an absent id succeeds.
  auto r = pool_->execute("DELETE FROM tarnic_credentials WHERE id = ?", params);
  if (!r) return std::unexpected(configuration_error("Failed to delete credentials from DB: " + r.error().message));
  return {};
}

ProviderResult<bool> DbCredentialStore::credentials_exist(std::string_view provider,
                                                          std::optional<std::string_view> profile) const {
  const sql::Value params[] = {credential_id(provider, profile)};
  auto row = pool_->query_optional("SELECT COUNT(*) FROM tarnic_credentials WHERE id = ?", params);
  if (!row) return std::unexpected(configuration_error("Failed to check credentials in DB: " + row.error().message));
  if (!*row) return false;
  // Only rows are counted and the JSON is not parsed, so true does not promise that
  // load_credentials will succeed.
  auto count = sql::as_int((**row)[0]);
  if (!count)
    return std::unexpected(configuration_error("Failed to check credentials in DB: " + count.error().message));
  return *count > 0;
}

}  // namespace ovri::ai::auth
