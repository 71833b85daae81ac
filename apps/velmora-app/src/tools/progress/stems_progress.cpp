/*
 * Brings progress reports to the window as events. Reports made in code are first written as a
 * JSON line and then take the same road as lines printed by scripts: forward_stems_progress parses
 * the line, progress_of picks out stage and percent, and emit_stems_progress sends them.
 */
#include "tools/progress/stems_progress.h"

#include "common/json_record.h"

namespace velmora::app::tools::progress {

using common::Json;

void emit_stems_progress(AppHandle& app, std::string_view stage, std::int64_t percent) {
  Json payload = Json::object();
  payload["stage"] = std::string(stage);
  payload["percent"] = percent;
  app.emit(kStemsProgressEvent, payload);
}

void forward_stems_progress(AppHandle& app, std::string_view line) {
  const auto value = common::json::parse(line);
  if (!value) return;
  // progress_of takes whole numbers only: a line with "percent":20 is emitted, one with
  // "percent":20.0 is dropped.
  if (auto p = progress_of(*value)) emit_stems_progress(app, p->stage, p->percent);
}

void report_stage_progress(AppHandle& app, std::string_view stage, std::int64_t percent) {
  Json line = Json::object();
  line["stage"] = std::string(stage);
  line["percent"] = percent;
  forward_stems_progress(app, common::json::to_text(line));
}

void format_engine_selected(AppHandle& app, std::string_view display_name, std::string_view engine,
                            std::string_view backend, std::string_view compute, std::string_view tier) {
  Json line = Json::object();
  line["stage"] = "engine_selected";
  line["percent"] = 3;
  line["displayName"] = std::string(display_name);
  line["engine"] = std::string(engine);
  line["runtime"] = std::string(backend);
  line["compute"] = std::string(compute);
  line["tier"] = std::string(tier);
  forward_stems_progress(app, common::json::to_text(line));
}

ProgressCallback window_progress(std::shared_ptr<AppHandle> app) {
  // The closure owns the shared pointer, so the handle lives as long as a copy of the callback
  // does.
  return [app = std::move(app)](std::string_view stage, std::int64_t percent) {
    // With a null handle the callback stays callable and does nothing.
    if (app) report_stage_progress(*app, stage, percent);
  };
}

}  // namespace velmora::app::tools::progress
