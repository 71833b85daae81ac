#pragma once
// `tessel_separate` {request}: one separation run from the source file to the
// reply. In order: the source check, the song names, the run folder's name,
// the masters and stems folders on the chosen drives, the master copy, the
// engine-override check (admin roles only), the model, the engine on this
// blocking thread, the conversion of the stems to the tier's bit depth, the
// index row, and the reply:
//   {"stemsDir", "mastersDir", "runFolder", "stemCount", "durationMs", "tier",
//    "displayName", "engine", "runtime", "compute"}
//
// A run with a "runId" can be cancelled with `local_tessel_cancel` from the
// moment it starts until it has its index row: a download ends at once, the
// two libtorch engines stop at their next chunk, and a cancel that comes
// later (after the last chunk, during an engine that does not look at it, or
// during the conversion) ends the run before its row. A cancel the registry
// acknowledged is never lost. A cancelled run fails with exactly
// "__TESSEL_CANCELLED__".
//
// The source's drive and the drives of the two folders must answer within
// the drive deadline: a song or a drive on a dead mount fails the run with
// "Drive path did not respond within {} s" before anything is made there.
// From its first folder on, the run works on a thread of its own while the
// command watches those drives (the file system's own answer, at least once
// a second): one that stops answering for the drive deadline ends the
// command with the same text (with "__TESSEL_CANCELLED__" after a cancel),
// and the run, whenever the drive lets its thread go, gets no index row and
// is cleared like a failed one. A run that has its index row answers with
// its reply whatever its drive does.
// Nothing is created for a request that is refused by its source (missing:
// "Source file not found: {}"; a FIFO, a folder or a device: "Cannot open: not
// a regular file"), its names or its tier. From its first folder on the run
// is an UnfinishedRun: a run that fails or is cancelled leaves its master
// copy but neither its run folder nor a stem file, and the leftovers of a run
// whose process died are cleared when the store is next opened.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "common/result.h"
#include "common/runtime.h"
#include "lib/router.h"
#include "state/app_state.h"
#include "tools/script/lookups.h"
#include "tools/tessel/pipeline.h"
#include "velmora/fs/store/drive_deadline.h"

namespace velmora::app::commands::tool_commands {

struct TesselSeparateRequest {
  std::string file_path;
  std::string artist;
  std::string song_name;
  std::string tier;
  std::optional<std::string> masters_drive_id;
  std::optional<std::string> stems_drive_id;
  std::optional<std::string> engine_backend;
  std::optional<std::string> model_source;  // accepted, not used
  std::optional<std::string> precision;
  std::optional<std::uint32_t> chunk_size;
  std::optional<std::uint32_t> num_overlap;
  std::optional<std::string> run_id;
};

// Everything a run reaches besides its request.
struct SeparateDeps {
  std::shared_ptr<AppHandle> app;  // "stems-progress" goes here
  std::shared_ptr<AppState> state;
  std::shared_ptr<DriveManagerLock> drives;
  std::shared_ptr<CancelRegistry> cancel;
  common::Runtime* runtime = nullptr;  // runs the stem conversions
  // How long the source's drive and the drives of the run folders may take
  // to answer ("Drive path did not respond within {} s" after it).
  std::chrono::milliseconds drive_deadline = velmora::fs::store::kDefaultDriveDeadline;
  tools::script::LookupRoots roots = tools::script::LookupRoots::of_process();
  // Sizes of small test models that differ from the shipped models' (only the
  // headless program sets them); empty for the shipped models.
  tools::tessel::ModelSizes sizes;
};

// The run. Errors are the texts the interface shows ("__TESSEL_CANCELLED__",
// kind common::kCancelled, for a clean cancel). Blocking: call it on the
// blocking pool; it waits no longer than the drive deadline for a drive.
common::Result<Json> tessel_separate(const SeparateDeps& deps, const TesselSeparateRequest& request);

void register_tessel_separate(Router& router);

}  // namespace velmora::app::commands::tool_commands

template <>
struct common::json::RecordOf<velmora::app::commands::tool_commands::TesselSeparateRequest> {
  using T = velmora::app::commands::tool_commands::TesselSeparateRequest;
  static const Record<T>& get() {
    static const auto record = Record<T>("TesselSeparateRequest")
                                   .required("filePath", &T::file_path)
                                   .required("artist", &T::artist)
                                   .required("songName", &T::song_name)
                                   .required("tier", &T::tier)
                                   .optional("mastersDriveId", &T::masters_drive_id)
                                   .optional("stemsDriveId", &T::stems_drive_id)
                                   .optional("engineRuntime", &T::engine_backend)
                                   .optional("modelSource", &T::model_source)
                                   .optional("precision", &T::precision)
                                   .optional("chunkSize", &T::chunk_size)
                                   .optional("numOverlap", &T::num_overlap)
                                   .optional("runId", &T::run_id);
    return record;
  }
};
