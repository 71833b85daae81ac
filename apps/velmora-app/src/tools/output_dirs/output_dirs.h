#pragma once
// The fixed output folders of the tools that do not write to the user's
// drives, one per tool under a common "poc-outputs" folder in the documents
// folder:
//
//   <documents>/Velmora/poc-outputs/stems   the demucs, ensemble, BS-RoFormer
//                                           and marlwind splits (one run
//                                           folder each)
//   <documents>/Velmora/poc-outputs/mimik   the timbre-transfer tools
//
// <documents> is the paths module's documents folder (common/paths.h: the
// XDG documents folder, by default ~/Documents). When neither a home folder
// nor a documents folder is known, the working folder "." takes the place of
// <documents>: "./Velmora/poc-outputs/stems".
//
// Both calls only compute a path: they never create the folder, never check
// that it exists and never fail. Reading the paths module's current
// environment, they follow `common::paths::set_current` (tests pass a
// temporary home there).
//
//   #include "tools/output_dirs/output_dirs.h"
//   std::filesystem::path run_dir = velmora::app::tools::stems_output_dir() / "song_20250314_093012";

#include <filesystem>

namespace velmora::app::tools {

// <documents>/Velmora/poc-outputs
std::filesystem::path tool_outputs_dir();

// <documents>/Velmora/poc-outputs/stems
std::filesystem::path stems_output_dir();

// <documents>/Velmora/poc-outputs/mimik
std::filesystem::path mimik_output_dir();

}  // namespace velmora::app::tools
