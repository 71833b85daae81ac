/*
 * Holds the SQL texts that build the credentials and velmora tables and lists them as two ordered
 * sets of migrations. run_migrations takes such a list, applies the versions not yet recorded for
 * a namespace and compares the checksum of the others. The digest covers the whole text, so even a
 * changed space or SQL comment counts as a difference. A schema change therefore goes into a new
 * entry with a new version.
 */
#include "ovri/redarudivez/sqlite/app_migrations.h"

namespace ovri::redarudivez::sqlite {

namespace {

// Frozen once released: the store records each text's SHA-256 and refuses to
// open when an applied text differs.

constexpr const char* kCreateCredentials = R"sql(
-- Credentials of every AI provider and profile: OAuth tokens and API keys.
-- Protected by the store's encryption, whose key lives in the system keychain,
-- so no secret is ever on disk in plain text.
-- id: the provider for its default profile, or provider-profile for a named
-- profile (anthropic, anthropic-Tarnic).
CREATE TABLE IF NOT EXISTS tarnic_credentials (
    id TEXT NOT NULL PRIMARY KEY,
    provider TEXT NOT NULL,
    profile TEXT,
    credentials TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_credentials_provider ON tarnic_credentials(provider);
)sql";

// The default time is UTC text with milliseconds, which sorts in time order. It is filled in on
// insert only, so an UPDATE has to set updated_at itself.
constexpr const char* kCreateSettings = R"sql(
CREATE TABLE IF NOT EXISTS velmora_settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
)sql";

constexpr const char* kCreateDrives = R"sql(
CREATE TABLE IF NOT EXISTS velmora_drives (
    id TEXT PRIMARY KEY NOT NULL,
    label TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    speed_tier TEXT NOT NULL DEFAULT 'unknown',
    max_bytes INTEGER,
    is_default INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
)sql";

// With purpose as the primary key, a purpose points to one drive, while a drive may serve several
// purposes. The cascade works only on connections with foreign keys switched on, which the pool
// does from its options.
constexpr const char* kCreateDrivePurposes = R"sql(
CREATE TABLE IF NOT EXISTS velmora_drive_purposes (
    purpose TEXT PRIMARY KEY NOT NULL,
    drive_id TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    FOREIGN KEY (drive_id) REFERENCES velmora_drives(id) ON DELETE CASCADE
);
)sql";

// The index on artist and song_name helps searches by artist, or by both, but not by song_name
// alone.
constexpr const char* kCreateStemsIndex = R"sql(
CREATE TABLE IF NOT EXISTS velmora_stems_index (
    id TEXT PRIMARY KEY NOT NULL,
    drive_id TEXT NOT NULL,
    artist TEXT,
    song_name TEXT NOT NULL,
    run_folder TEXT NOT NULL,
    tier TEXT NOT NULL,
    stem_count INTEGER NOT NULL DEFAULT 0,
    relative_path TEXT NOT NULL,
    source_hash TEXT,
    total_bytes INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    FOREIGN KEY (drive_id) REFERENCES velmora_drives(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_stems_artist_song ON velmora_stems_index(artist, song_name);
CREATE INDEX IF NOT EXISTS idx_stems_drive ON velmora_stems_index(drive_id);
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so a second run would fail; the record in
// sys_migrations prevents that. Existing rows read '{}'.
constexpr const char* kAddStemsMetadata = R"sql(
ALTER TABLE velmora_stems_index ADD COLUMN metadata TEXT DEFAULT '{}';
)sql";

constexpr const char* kAddDriveColor = R"sql(
ALTER TABLE velmora_drives ADD COLUMN color TEXT;
)sql";

}  // namespace

const std::vector<Migration>& auth_migrations() {
  static const std::vector<Migration> list = {
      {1, "create_credentials", kCreateCredentials},
  };
  return list;
}

// Order matters: version 6 alters the table from 5, and version 7 the one from 3. The runner looks
// up each version on its own, so the gap at 2 does no harm.
const std::vector<Migration>& velmora_migrations() {
  static const std::vector<Migration> list = {
      {1, "create_velmora_settings", kCreateSettings},
      {3, "create_velmora_drives", kCreateDrives},
      {4, "create_velmora_drive_purposes", kCreateDrivePurposes},
      {5, "create_velmora_stems_index", kCreateStemsIndex},
      {6, "add_stems_metadata", kAddStemsMetadata},
      {7, "add_drive_color", kAddDriveColor},
  };
  return list;
}

}  // namespace ovri::redarudivez::sqlite
