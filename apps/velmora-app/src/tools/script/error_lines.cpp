/*
 * A one-way latch over the incoming lines: the first matching line sets keeping_, and from then on
 * add appends without testing again.
 */
#include "tools/script/error_lines.h"

namespace velmora::app::tools::script {

bool ErrorLines::starts_errors(std::string_view line) {
  return line.find("Traceback") != std::string_view::npos || line.find("Error") != std::string_view::npos ||
         line.find("Exception") != std::string_view::npos;
}

void ErrorLines::add(std::string_view line) {
  if (!keeping_ && starts_errors(line)) keeping_ = true;
  if (!keeping_) return;
  kept_.append(line);
  kept_.append("\n");
}

}  // namespace velmora::app::tools::script
