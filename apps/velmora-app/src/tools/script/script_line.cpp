/*
 * Sorts a line by its first bytes, so that ordinary output costs no JSON parse. A line that fails
 * to parse or holds no progress report comes back as a default-made ScriptLine, not as an error.
 */
#include "tools/script/script_line.h"

namespace velmora::app::tools::script {

namespace {
constexpr std::string_view kResultPrefix = "RESULT:";
}  // namespace

ScriptLine read_script_line(std::string_view line) {
  ScriptLine out;
  if (line.starts_with(kResultPrefix)) {
    out.kind = ScriptLine::Kind::result;
    out.result = std::string(line.substr(kResultPrefix.size()));
    return out;
  }
  if (!line.starts_with('{')) return out;
  const auto value = common::json::parse(line);
  if (!value) return out;
  if (auto report = progress::progress_of(*value)) {
    out.kind = ScriptLine::Kind::progress;
    out.progress = std::move(*report);
  }
  return out;
}

}  // namespace velmora::app::tools::script
