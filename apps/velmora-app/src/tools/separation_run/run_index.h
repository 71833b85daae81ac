#pragma once
// The run index: one row in velmora_stems_index per successful separation, so
// that past runs can be listed. A best effort: without a store nothing
// happens, and a failure is only logged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "ovri/redarudivez/sqlite/pool_fwd.h"

namespace velmora::app::tools::separation_run {

struct RunIndexEntry {
  std::string id;                             // the row's id; empty: a new version-7 id
  std::optional<std::string> stems_drive_id;  // the request's, taken as sent
  std::string artist;
  std::string song_name;
  std::string run_folder;  // as created
  std::string tier;        // as sent
  std::uint64_t stem_count = 0;
  std::uint64_t duration_ms = 0;
  // The request's engine settings, for the metadata text.
  std::optional<std::string> engine_backend;
  std::optional<std::string> precision;
  std::optional<std::uint32_t> chunk_size;
  std::optional<std::uint32_t> num_overlap;
};

// "Stems/{artist}/{songName}/{run folder}", always with "/".
std::string run_relative_path(const RunIndexEntry& entry);

// The metadata text, compact, keys in byte order: {"chunkSize":0,
// "durationMs":41250,"engine":"auto","numOverlap":0,"precision":"auto"}
// (absent numbers 0, absent texts "auto").
std::string run_metadata(const RunIndexEntry& entry);

// Inserts the row with the entry's id (or a new version-7 id). Without a pool (store not ready)
// nothing happens. Without "stemsDriveId" the default drive of the database
// is used; none: WARN "No drive found for stems indexing — skipping". A failed
// insert (an unknown drive id fails its foreign key): WARN "Failed to index
// stems run: {}". Success: INFO "Stems run indexed". Blocking.
void index_run(const std::shared_ptr<ovri::redarudivez::sqlite::Pool>& pool, const RunIndexEntry& entry);

// Whether the index holds a row with this id. Errors: the database's. Blocking.
common::Result<bool> run_indexed(ovri::redarudivez::sqlite::Pool& pool, const std::string& id);

}  // namespace velmora::app::tools::separation_run
