/*
 * Turns a script's two streams into text: each function pulls lines from its LineReader until none
 * is left, one keeping the latest result text, the other the error lines.
 */
#include "tools/script/script_output.h"

#include "common/log.h"
#include "common/utf8.h"
#include "tools/script/error_lines.h"
#include "tools/script/script_line.h"

namespace velmora::app::tools::script {

std::string read_script_stdout(LineReader& lines, const progress::ProgressCallback& on_progress,
                               const std::optional<ProgressLog>& log) {
  std::string result;
  while (auto line = lines.next()) {
    if (!common::is_valid_utf8(*line)) continue;
    auto read = read_script_line(*line);
    if (read.kind == ScriptLine::Kind::result) {
      // Assigning over the earlier text lets the last result line win, even when its text is
      // empty.
      result = std::move(read.result);
      continue;
    }
    if (read.kind != ScriptLine::Kind::progress) continue;
    const auto& report = read.progress;
    if (log) {
      common::log::info(log->target, log->message,
                        {common::log::field("stage", report.stage), common::log::field("percent", report.percent)});
    }
    // Runs between two reads on the reading thread, so a slow callback delays the next line.
    if (on_progress) on_progress(report.stage, report.percent);
  }
  return result;
}

std::string collect_stderr_errors(LineReader& lines) {
  ErrorLines errors;
  while (auto line = lines.next()) {
    if (!common::is_valid_utf8(*line)) {
      lines.drain();
      break;
    }
    errors.add(*line);
  }
  return errors.kept();
}

}  // namespace velmora::app::tools::script
