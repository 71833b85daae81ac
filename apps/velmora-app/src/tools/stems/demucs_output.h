#pragma once
// Reading what demucs writes on standard error: its progress bar and its
// error lines.
//
// Lines end at "\n", "\r\n" or a lone "\r": demucs redraws its bar with
// carriage returns and ends the line only when the bar closes, so each redraw
// is a line of its own. A line that is not UTF-8 is skipped.
//
// A line holding both "%" and "|" is a progress line ("  42%|████  | 21/50"):
// the text before its first "%", trimmed, read as a 32-bit float. A value
// that does not read, is negative, is not finite or does not fit a 64-bit
// integer is ignored; otherwise an info event "Demucs separation progress"
// (field progress) and the callback with ("Separating", the value truncated
// toward zero). Progress lines never count as error lines.
//
// Every other line, from the first one holding "Traceback", "Error" or
// "Exception" on, is kept, each followed by "\n".

#include <optional>
#include <string>

#include "tools/progress/stems_progress.h"
#include "tools/script/line_reader.h"

namespace velmora::app::tools::stems {

inline constexpr std::string_view kDemucsStage = "Separating";

// The percent of a progress line; none for any other line, or a value that is
// ignored.
std::optional<std::int64_t> demucs_percent(std::string_view line);

// Reads the stream to its end (switching it to carriage-return line ends) and
// returns the kept error lines. `on_progress` may be empty.
std::string read_demucs_output(script::LineReader& lines, const progress::ProgressCallback& on_progress);

}  // namespace velmora::app::tools::stems
