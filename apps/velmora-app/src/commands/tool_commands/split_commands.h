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
// Before any folder is made: a source whose file status cannot be read,
// "Source file not found: {}"; one that cannot be opened as a regular file,
// "Failed to open audio file: {}"; a source or stems tool folder whose drive
// does not answer within the drive deadline, "Drive path did not respond
// within {} s". The tool reads the song through a link to the file as it was
// opened (tools/script/handed_source.h), never by its name again. The run
// folder is "{source stem}_{local %Y%m%d_%H%M%S}", made new for each run
// ("_2", "_3" ... when the name is taken). A job that ends by an exception:
// "Task failed: {}". A tool that writes nothing for the script runner's quiet
// limit is ended (tools/script/script_runner.h); there is no cancel.
//
// Also registers the commands of output_dir_commands.h.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "lib/app_handle.h"
#include "lib/router.h"

namespace velmora::app::commands::tool_commands {

// The command bodies, blocking (the router runs them on the blocking pool).
// `app` may be null: then no progress is sent. `deadline`: the drive deadline.
Json local_bsroformer_split(const std::shared_ptr<AppHandle>& app, const std::string& source_path,
                            std::chrono::milliseconds deadline);
Json local_marlwind_split(const std::shared_ptr<AppHandle>& app, const std::string& source_path,
                          const std::string& engine, std::chrono::milliseconds deadline);
Json local_split_stems(const std::shared_ptr<AppHandle>& app, const std::string& source_path,
                       const std::optional<std::vector<std::string>>& selected_stems,
                       std::chrono::milliseconds deadline);
Json local_ensemble_split(const std::shared_ptr<AppHandle>& app, const std::string& source_path,
                          std::chrono::milliseconds deadline);

void register_split_commands(Router& router);

}  // namespace velmora::app::commands::tool_commands
