#include "tools/script/script_output.h"

#include "common/json.h"
#include "common/log.h"
#include "common/utf8.h"

namespace velmora::app::tools::script {

namespace {
constexpr std::string_view kResultPrefix = "RESULT:";
}  // namespace

std::string read_script_stdout(LineReader& lines, const progress::ProgressCallback& on_progress,
                               const std::optional<ProgressLog>& log) {
  std::string result;
  while (auto line = lines.next()) {
    if (!common::is_valid_utf8(*line)) continue;
    if (line->size() > kResultPrefix.size() - 1 && line->starts_with(kResultPrefix)) {
      result = line->substr(kResultPrefix.size());
      continue;
    }
    if (line->empty() || line->front() != '{') continue;
    const auto value = common::json::parse(*line);
    if (!value) continue;
    auto report = progress::progress_of(*value);
    if (!report) continue;
    if (log) {
      common::log::info(log->target, log->message,
                        {common::log::field("stage", report->stage), common::log::field("percent", report->percent)});
    }
    if (on_progress) on_progress(report->stage, report->percent);
  }
  return result;
}

std::string collect_stderr_errors(LineReader& lines) {
  std::string kept;
  bool keeping = false;
  while (auto line = lines.next()) {
    if (!common::is_valid_utf8(*line)) {
      lines.drain();
      break;
    }
    if (!keeping && (line->find("Traceback") != std::string::npos || line->find("Error") != std::string::npos ||
                     line->find("Exception") != std::string::npos)) {
      keeping = true;
    }
    if (keeping) {
      kept += *line;
      kept += '\n';
    }
  }
  return kept;
}

}  // namespace velmora::app::tools::script
