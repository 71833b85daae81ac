#include "commands/tool_commands/split_commands.h"

#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

#include "commands/tool_commands/output_dir_commands.h"
#include "commands/tool_commands/tool_envelope.h"
#include "common/regular_file.h"
#include "tools/ensemble/ensemble.h"
#include "tools/marlwind/marlwind_split.h"
#include "tools/output_dirs/output_dirs.h"
#include "tools/output_dirs/run_folder.h"
#include "tools/progress/stems_progress.h"
#include "tools/stems/demucs.h"
#include "tools/tessel_core_proteus/bsroformer_split.h"

namespace velmora::app::commands::tool_commands {

namespace fs = std::filesystem;
namespace progress = tools::progress;

namespace {

// The source's file status can be read (links followed).
bool source_found(const fs::path& source) {
  std::error_code ec;
  return fs::exists(source, ec) && !ec;
}

// The wished run folder of a run that starts now.
fs::path run_dir_for(const fs::path& source) {
  return tools::stems_output_dir() / tools::run_folder_name(source, std::time(nullptr));
}

progress::ProgressCallback progress_for(const std::shared_ptr<AppHandle>& app) {
  if (!app) return {};
  return progress::window_progress(app);
}

Json source_not_found(const std::string& source_path) {
  return envelope_error(fmt::format("Source file not found: {}", source_path));
}

// The scripts read the source themselves: only a regular file goes to them,
// so that a child never waits on a FIFO. None when it is one.
std::optional<Json> unreadable_source(const fs::path& source) {
  auto file = common::open_regular_file(source);
  if (file) return std::nullopt;
  return envelope_error(fmt::format("Failed to open audio file: {}", file.error().text()));
}

}  // namespace

Json local_bsroformer_split(const std::shared_ptr<AppHandle>& app, const std::string& source_path) {
  const fs::path source(source_path);
  if (!source_found(source)) return source_not_found(source_path);
  if (auto refused = unreadable_source(source)) return std::move(*refused);
  return envelope_from([&] {
    return tools::tessel_core_proteus::run_bsroformer_split_job(
        {.input = source, .run_dir = run_dir_for(source), .progress = progress_for(app)});
  });
}

Json local_marlwind_split(const std::shared_ptr<AppHandle>& app, const std::string& source_path,
                          const std::string& engine) {
  const fs::path source(source_path);
  if (!source_found(source)) return source_not_found(source_path);
  if (auto refused = unreadable_source(source)) return std::move(*refused);
  auto resolved = tools::marlwind::resolve_marlwind_engine(engine);
  if (!resolved) return envelope_error(resolved.error().message);
  return envelope_from([&] {
    return tools::marlwind::run_marlwind_split_job(
        {.input = source, .run_dir = run_dir_for(source), .engine = *resolved, .progress = progress_for(app)});
  });
}

Json local_split_stems(const std::shared_ptr<AppHandle>& app, const std::string& source_path,
                       const std::optional<std::vector<std::string>>& selected_stems) {
  const fs::path source(source_path);
  if (!source_found(source)) return source_not_found(source_path);
  if (auto refused = unreadable_source(source)) return std::move(*refused);
  const auto selection = selected_stems.value_or(tools::stems::default_selection());
  return envelope_from([&] {
    return tools::stems::run_demucs_split({.input = source,
                                           .run_dir = run_dir_for(source),
                                           .mode = tools::stems::choose_stem_mode(selection),
                                           .selection = selection,
                                           .progress = progress_for(app)});
  });
}

Json local_ensemble_split(const std::shared_ptr<AppHandle>& app, const std::string& source_path) {
  const fs::path source(source_path);
  if (!source_found(source)) return source_not_found(source_path);
  if (auto refused = unreadable_source(source)) return std::move(*refused);
  return envelope_from([&] {
    return tools::ensemble::run_ensemble_job(
        {.input = source, .run_dir = run_dir_for(source), .progress = progress_for(app)});
  });
}

void register_split_commands(Router& router) {
  router.add<std::string>(
      "local_bsroformer_split", Run::Blocking, {"sourcePath"},
      [](Context& ctx, std::string source) -> Reply { return local_bsroformer_split(ctx.app, source); });
  router.add<std::string, std::string>("local_marlwind_split", Run::Blocking, {"sourcePath", "engine"},
                                       [](Context& ctx, std::string source, std::string engine) -> Reply {
                                         return local_marlwind_split(ctx.app, source, engine);
                                       });
  router.add<std::string, std::optional<std::vector<std::string>>>(
      "local_split_stems", Run::Blocking, {"sourcePath", "selectedStems"},
      [](Context& ctx, std::string source, std::optional<std::vector<std::string>> stems) -> Reply {
        return local_split_stems(ctx.app, source, stems);
      });
  router.add<std::string>(
      "local_ensemble_split", Run::Blocking, {"sourcePath"},
      [](Context& ctx, std::string source) -> Reply { return local_ensemble_split(ctx.app, source); });
  register_output_dir_commands(router);
}

}  // namespace velmora::app::commands::tool_commands
