#pragma once
// Reading what demucs writes on standard error: its progress bar and its
// error lines.
//
// Lines end at "\n", "\r\n" or a lone "\r": demucs redraws its bar with
// carriage returns and ends the line only when the bar closes, so each redraw
// is a line of its own. A line that is not UTF-8 is skipped.
//
// A progress line (demucs_progress.h: a line holding both "%" and "|") whose
// value counts gives an info event "Demucs separation progress" (field
// progress) and the callback with ("Separating", the percent). Progress
// lines never count as error lines.
//
// Every other line goes to the error lines (script/error_lines.h): from the
// first one holding "Traceback", "Error" or "Exception" on, each is kept,
// followed by "\n", within the error lines' 64 KiB bound.

#include <optional>
#include <string>

#include "tools/progress/stems_progress.h"
#include "tools/script/line_reader.h"
#include "tools/stems/demucs_progress.h"

namespace velmora::app::tools::stems {

inline constexpr std::string_view kDemucsStage = "Separating";

// Reads the stream to its end (switching it to carriage-return line ends) and
// returns the kept error lines. `on_progress` may be empty.
std::string read_demucs_output(script::LineReader& lines, const progress::ProgressCallback& on_progress);

}  // namespace velmora::app::tools::stems
