#pragma once
// One line of what a separation script writes on standard output (a line
// already known to be UTF-8):
// - a line starting "RESULT:" is the result line; the rest of it is the
//   result text (empty when nothing follows);
// - a line starting "{" that parses as an object with a string "stage" and an
//   integer "percent" (no fraction, no exponent, signed 64-bit) is a progress
//   report; its other members are dropped;
// - every other line means nothing.

#include <string>
#include <string_view>

#include "tools/progress/stage_progress.h"

namespace velmora::app::tools::script {

struct ScriptLine {
  enum class Kind { other, result, progress };
  Kind kind = Kind::other;
  std::string result;                // kind result
  progress::StageProgress progress;  // kind progress
};

ScriptLine read_script_line(std::string_view line);

}  // namespace velmora::app::tools::script
