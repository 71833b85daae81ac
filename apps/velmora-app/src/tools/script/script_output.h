#pragma once
// Reading what a separation script writes:
//
// Standard output, line by line (lines that are not UTF-8 are skipped), each
// read by read_script_line (script_line.h): a result line's text replaces
// any earlier one; a progress report is handed to the progress callback
// unchanged; every other line is ignored.
//
// Standard error: the error lines of ErrorLines (error_lines.h), from the
// first line holding "Traceback", "Error" or "Exception" on (warnings before
// a traceback are dropped), at most 64 KiB of them: beyond that their start
// and their end around a marker of the bytes cut. A line that is not UTF-8
// ends the collection; the rest of the stream is still read, so the child
// never blocks on it.

#include <optional>
#include <string>
#include <string_view>

#include "tools/progress/stems_progress.h"
#include "tools/script/line_reader.h"

namespace velmora::app::tools::script {

// The logging variant of the standard-output reader: an info event with the
// fields stage and percent before each progress call.
struct ProgressLog {
  std::string target;   // "velmora_lib::tools::marlwind"
  std::string message;  // "Marlwind progress"
};

// The last result text (empty when none came).
std::string read_script_stdout(LineReader& lines, const progress::ProgressCallback& on_progress,
                               const std::optional<ProgressLog>& log = std::nullopt);

// The kept error lines (empty when nothing was kept).
std::string collect_stderr_errors(LineReader& lines);

}  // namespace velmora::app::tools::script
