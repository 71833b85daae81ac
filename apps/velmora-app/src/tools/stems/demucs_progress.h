#pragma once
// A progress line of demucs' standard error: a line holding both "%" and "|"
// ("  42%|████  | 21/50"). Its value is the text before its first "%",
// trimmed, read as a 32-bit float (an optional leading "+"); a value that
// does not read, is negative, is not finite or does not fit a 64-bit integer
// counts for nothing. The percent is the value truncated toward zero.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::app::tools::stems {

struct DemucsProgress {
  float value = 0.0f;        // as written
  std::int64_t percent = 0;  // truncated toward zero
};

bool is_demucs_progress_line(std::string_view line);

// The progress of a progress line; none for any other line, or a value that
// counts for nothing.
std::optional<DemucsProgress> demucs_progress(std::string_view line);

// The percent of demucs_progress.
std::optional<std::int64_t> demucs_percent(std::string_view line);

}  // namespace velmora::app::tools::stems
