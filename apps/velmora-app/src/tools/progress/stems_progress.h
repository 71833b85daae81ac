#pragma once
// How separation jobs, script runners and transfer tools tell the window how
// far they are: one "stems-progress" event {stage, percent} per report.
//
// A report travels as a one-line JSON object, the same form the scripts print
// ({"stage":"separating","percent":20}); the forwarder parses the line again
// and emits the event. Lines are written with the JSON writer, so a stage or
// a display name holding a quote or a backslash still arrives.
//
//   ProgressCallback progress = window_progress(app);   // owns a handle copy
//   progress("separating", 20);                         // from any thread

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "lib/app_handle.h"
#include "tools/progress/stage_progress.h"

namespace velmora::app::tools::progress {

inline constexpr std::string_view kStemsProgressEvent = "stems-progress";

// A stage text and a percent (not checked against a range). Callable any
// number of times, from any thread.
using ProgressCallback = std::function<void(std::string_view stage, std::int64_t percent)>;

// The window's progress sink: every call becomes report_stage_progress. The
// callback holds its own copy of the handle.
ProgressCallback window_progress(std::shared_ptr<AppHandle> app);

// Writes {"stage":..,"percent":..} and forwards it.
void report_stage_progress(AppHandle& app, std::string_view stage, std::int64_t percent);

// Writes the engine-selected line {"stage":"engine_selected","percent":3,
// "displayName","engine","runtime","compute","tier"} and forwards it: the
// window receives only {"stage":"engine_selected","percent":3}.
void format_engine_selected(AppHandle& app, std::string_view display_name, std::string_view engine,
                            std::string_view backend, std::string_view compute, std::string_view tier);

// Parses one line (white space around it allowed) and emits its stage and
// percent; every other key is dropped. A line that is not such an object is
// dropped without a word.
void forward_stems_progress(AppHandle& app, std::string_view line);

// Emits {stage, percent} directly, without a line.
void emit_stems_progress(AppHandle& app, std::string_view stage, std::int64_t percent);

}  // namespace velmora::app::tools::progress
