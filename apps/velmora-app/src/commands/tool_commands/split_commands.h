#pragma once
// The split commands beside `tessel_separate`. Each runs a Python tool (or
// demucs) into a new run folder under the stems tool folder
// (tools/output_dirs), relays its progress as "stems-progress" and answers
// the envelope {"success", "data", "error"} (tool_envelope.h) with the tool
// result record {stems, outputDir, durationMs, modelUsed} as data:
//
// - `local_bsroformer_split` {sourcePath}: the BS-RoFormer script.
// - `local_marlwind_split` {sourcePath, engine}: the marlwind script with an
//   engine id ("mdx23c-vocals", "scnet", ...); an unknown or missing engine
//   fails before any folder is made.
// - `local_split_stems` {sourcePath, selectedStems?}: demucs, its model chosen
//   from the stems asked for (default "vocals", "instrumental", "drums",
//   "bass"), plus an instrumental mix when "instrumental" is asked for.
// - `local_ensemble_split` {sourcePath}: the ensemble script.
//
// A source whose file status cannot be read: "Source file not found: {}",
// and no folder is made. The run folder is "{source stem}_{local
// %Y%m%d_%H%M%S}", made new for each run ("_2", "_3" ... when the name is
// taken). A job that ends by an exception: "Task failed: {}". The tools run
// to their end: no time-out, no cancel.
//
// Also registers the commands of output_dir_commands.h.

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "lib/app_handle.h"
#include "lib/router.h"

namespace velmora::app::commands::tool_commands {

// The command bodies, blocking (the router runs them on the blocking pool).
// `app` may be null: then no progress is sent.
Json local_bsroformer_split(const std::shared_ptr<AppHandle>& app, const std::string& source_path);
Json local_marlwind_split(const std::shared_ptr<AppHandle>& app, const std::string& source_path,
                          const std::string& engine);
Json local_split_stems(const std::shared_ptr<AppHandle>& app, const std::string& source_path,
                       const std::optional<std::vector<std::string>>& selected_stems);
Json local_ensemble_split(const std::shared_ptr<AppHandle>& app, const std::string& source_path);

void register_split_commands(Router& router);

}  // namespace velmora::app::commands::tool_commands
