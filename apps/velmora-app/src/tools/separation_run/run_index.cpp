/*
 * Writes one row of velmora_stems_index for a separation and looks rows up by id. The insert
 * settles the drive first, then derives the path and metadata texts from the same entry. Its
 * failures end in the log, while the lookup returns them, so a caller can tell "no row" from
 * "could not look".
 */
#include "tools/separation_run/run_index.h"

#include <fmt/format.h>

#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "common/uuid.h"
#include "ovri/redarudivez/sqlite/pool.h"
#include "tools/separation_run/run_folders.h"

namespace velmora::app::tools::separation_run {

namespace sql = ovri::redarudivez::sqlite;
using common::log::field;

// Nested names simply add levels: artist "A/B", song "C" and run folder "R-2" give
// "Stems/A/B/C/R-2".
std::string run_relative_path(const RunIndexEntry& entry) {
  return fmt::format("Stems/{}/{}/{}", entry.artist, entry.song_name, entry.run_folder);
}

std::string run_metadata(const RunIndexEntry& entry) {
  // A plain JSON object keeps its keys in byte order.
  common::Json metadata = common::Json::object();
  // An absent number and a sent 0 read the same in the stored text.
  metadata["chunkSize"] = entry.chunk_size.value_or(0);
  metadata["durationMs"] = entry.duration_ms;
  metadata["engine"] = entry.engine_backend.value_or("auto");
  metadata["numOverlap"] = entry.num_overlap.value_or(0);
  metadata["precision"] = entry.precision.value_or("auto");
  // With the replace handler, invalid UTF-8 in the engine texts becomes a replacement character
  // instead of making dump throw.
  return metadata.dump(-1, ' ', false, common::Json::error_handler_t::replace);
}

void index_run(const std::shared_ptr<sql::Pool>& pool, const RunIndexEntry& entry) {
  if (!pool) return;
  std::string drive_id;
  if (entry.stems_drive_id) {
    // An id sent as empty text still counts as sent: the default drive is not looked up and the
    // run is skipped below.
    drive_id = *entry.stems_drive_id;
  } else if (auto row = pool->query_optional("SELECT id FROM velmora_drives WHERE is_default = 1 LIMIT 1");
             row && *row) {
    // A failed query, no default row and a NULL id all leave drive_id empty, so they end in the
    // same warning.
    if (auto id = sql::as_text((**row)[0])) drive_id = *id;
  }
  if (drive_id.empty()) {
    common::log::warn(kTarget, "No drive found for stems indexing — skipping");
    return;
  }
  // The order must match the column list of the INSERT, since the placeholders are bound by
  // position.
  const std::vector<sql::Value> params = {entry.id.empty() ? common::new_uuid_v7() : entry.id,
                                          drive_id,
                                          entry.artist,
                                          entry.song_name,
                                          entry.run_folder,
                                          entry.tier,
                                          static_cast<std::int64_t>(entry.stem_count),
                                          run_relative_path(entry),
                                          run_metadata(entry)};
  auto inserted = pool->execute(
      "INSERT INTO velmora_stems_index (id, drive_id, artist, song_name, run_folder, tier, stem_count, relative_path, "
      "metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      params);
  if (!inserted) {
    common::log::warn(kTarget, fmt::format("Failed to index stems run: {}", inserted.error().message));
    return;
  }
  common::log::info(kTarget, "Stems run indexed",
                    {field("artist", entry.artist), field("song", entry.song_name), field("run", entry.run_folder)});
}

common::Result<bool> run_indexed(sql::Pool& pool, const std::string& id) {
  const sql::Value params[] = {id};
  auto row = pool.query_optional("SELECT 1 FROM velmora_stems_index WHERE id = ?", params);
  if (!row) return common::fail(row.error());
  // The outer result carries a database error, the inner optional whether a row matched.
  return row->has_value();
}

}  // namespace velmora::app::tools::separation_run
