#pragma once
// A progress line of a transfer script's standard output,
// "PROGRESS:{percent}:{stage}" ("PROGRESS:40:Converting"). A line counts when
// it begins with "PROGRESS:", splits at its colons into at least three parts,
// and its second part is an unsigned 32-bit decimal number (an optional
// leading "+", nothing else); the stage is the third part alone
// ("PROGRESS:42:Step: 1" -> "Step"). The percent is passed on unchanged (150
// stays 150).

#include <optional>
#include <string_view>

#include "tools/progress/stage_progress.h"

namespace velmora::app::tools::transfer {

// The stage and percent of a counting progress line; none for any other line.
std::optional<progress::StageProgress> parse_progress_line(std::string_view line);

}  // namespace velmora::app::tools::transfer
