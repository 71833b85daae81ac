/*
 * Splits demucs' standard error line by line into progress reports and error text, reading until
 * the stream ends.
 */
#include "tools/stems/demucs_output.h"

#include "common/log.h"
#include "common/utf8.h"
#include "tools/script/error_lines.h"

namespace velmora::app::tools::stems {

namespace {
constexpr std::string_view kTarget = "velmora_lib::tools::stems";
}  // namespace

std::string read_demucs_output(script::LineReader& lines, const progress::ProgressCallback& on_progress) {
  // Must precede the first next(), or the redraws of the bar would arrive joined in one long line.
  lines.end_lines_at_carriage_return();
  script::ErrorLines errors;
  while (auto line = lines.next()) {
    if (!common::is_valid_utf8(*line)) continue;
    if (is_demucs_progress_line(*line)) {
      if (const auto p = demucs_progress(*line)) {
        common::log::info(kTarget, "Demucs separation progress", {common::log::field("progress", p->value)});
        if (on_progress) on_progress(kDemucsStage, p->percent);
      }
      // Reached even when the percentage does not parse, which keeps bar fragments out of the
      // error text.
      continue;
    }
    errors.add(*line);
  }
  return errors.kept();
}

}  // namespace velmora::app::tools::stems
