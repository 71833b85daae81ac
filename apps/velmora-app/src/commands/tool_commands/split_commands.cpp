/*
 * Runs the separation tools as blocking commands that answer a JSON envelope whether they succeed
 * or fail. Each command body first passes through hand_over, which opens the song and checks the
 * output drive, and goes on to its tool job only when both answered. The job reads the opened song
 * through song->path(), while the original path serves only to name the run folder. No state is
 * shared between calls: the drive deadline and the progress target come in as arguments.
 */
#include "commands/tool_commands/split_commands.h"

#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

#include "commands/tool_commands/output_dir_commands.h"
#include "commands/tool_commands/tool_envelope.h"
#include "tools/ensemble/ensemble.h"
#include "tools/marlwind/marlwind_split.h"
#include "tools/output_dirs/output_dirs.h"
#include "tools/output_dirs/run_folder.h"
#include "tools/progress/stems_progress.h"
#include "tools/script/handed_source.h"
#include "tools/stems/demucs.h"
#include "tools/tessel_core_proteus/bsroformer_split.h"
#include "velmora/fs/store/drive_deadline.h"

namespace velmora::app::commands::tool_commands {

namespace fs = std::filesystem;
namespace progress = tools::progress;

namespace {

// The wished run folder of a run that starts now.
fs::path run_dir_for(const fs::path& source) {
  // The name has a resolution of one second, so two runs of the same song within one second wish
  // for the same folder; the job that makes the folder has to settle that.
  return tools::stems_output_dir() / tools::run_folder_name(source, std::time(nullptr));
}

progress::ProgressCallback progress_for(const std::shared_ptr<AppHandle>& app) {
  // An empty callback stands for "no progress", so a command can run without a window.
  if (!app) return {};
  return progress::window_progress(app);
}

// The song opened within the drive deadline and handed to the script as the
// file that was checked (script/handed_source.h), once the stems tool folder
// where the run folder goes answers too; else the envelope of the failure.
std::expected<tools::script::HandedSource, Json> hand_over(const std::string& source_path,
                                                           std::chrono::milliseconds deadline) {
  using Kind = velmora::fs::store::DriveFileError::Kind;
  auto source = tools::script::HandedSource::open(source_path, deadline);
  if (!source) {
    // Missing names the path that was asked for, while Unreadable wraps the reason from the open.
    // NoAnswer leaves the switch, because its text is already the full message and goes out
    // unchanged below.
    switch (source.error().kind) {
      case Kind::Missing:
        return std::unexpected(envelope_error(fmt::format("Source file not found: {}", source_path)));
      case Kind::Unreadable:
        return std::unexpected(envelope_error(fmt::format("Failed to open audio file: {}", source.error().text)));
      case Kind::NoAnswer:
        break;
    }
    return std::unexpected(envelope_error(std::move(source.error().text)));
  }
  // Checked after the source, so a bad song is reported before a silent output drive. Each check
  // gets the whole deadline: with 5 s, the two together may take about 10 s.
  if (!velmora::fs::store::drive_answers(tools::stems_output_dir(), deadline)) {
    return std::unexpected(envelope_error(velmora::fs::store::drive_not_responding(deadline)));
  }
  // The two expected types differ in their error type, so the song itself is moved out instead of
  // returning source.
  return std::move(*source);
}

}  // namespace

Json local_bsroformer_split(const std::shared_ptr<AppHandle>& app, const std::string& source_path,
                            std::chrono::milliseconds deadline) {
  // Kept beside the handed song because the run folder is named after the user's file, not after
  // the link the tool reads.
  const fs::path source(source_path);
  auto song = hand_over(source_path, deadline);
  if (!song) return std::move(song.error());
  // The folder name and the progress callback are made inside the lambda, so an exception from
  // them is answered like one from the job. song is captured by reference and stays in scope until
  // the job has returned.
  return envelope_from([&] {
    return tools::tessel_core_proteus::run_bsroformer_split_job(
        {.input = song->path(), .run_dir = run_dir_for(source), .progress = progress_for(app)});
  });
}

Json local_marlwind_split(const std::shared_ptr<AppHandle>& app, const std::string& source_path,
                          const std::string& engine, std::chrono::milliseconds deadline) {
  const fs::path source(source_path);
  auto song = hand_over(source_path, deadline);
  if (!song) return std::move(song.error());
  // Resolved after the hand-over, so a request with both a missing song and an unknown engine
  // reports the song. It still comes before the job, which is what makes the run folder.
  auto resolved = tools::marlwind::resolve_marlwind_engine(engine);
  if (!resolved) return envelope_error(resolved.error().message);
  return envelope_from([&] {
    return tools::marlwind::run_marlwind_split_job(
        {.input = song->path(), .run_dir = run_dir_for(source), .engine = *resolved, .progress = progress_for(app)});
  });
}

Json local_split_stems(const std::shared_ptr<AppHandle>& app, const std::string& source_path,
                       const std::optional<std::vector<std::string>>& selected_stems,
                       std::chrono::milliseconds deadline) {
  const fs::path source(source_path);
  auto song = hand_over(source_path, deadline);
  if (!song) return std::move(song.error());
  // The default replaces only an absent list. An empty list that was sent stays empty and reaches
  // choose_stem_mode as it is.
  const auto selection = selected_stems.value_or(tools::stems::default_selection());
  return envelope_from([&] {
    // Mode and selection come from the same list and must stay in step: the mode decides the
    // model, the selection which stems were asked for.
    return tools::stems::run_demucs_split({.input = song->path(),
                                           .run_dir = run_dir_for(source),
                                           .mode = tools::stems::choose_stem_mode(selection),
                                           .selection = selection,
                                           .progress = progress_for(app)});
  });
}

Json local_ensemble_split(const std::shared_ptr<AppHandle>& app, const std::string& source_path,
                          std::chrono::milliseconds deadline) {
  const fs::path source(source_path);
  auto song = hand_over(source_path, deadline);
  if (!song) return std::move(song.error());
  return envelope_from([&] {
    return tools::ensemble::run_ensemble_job(
        {.input = song->path(), .run_dir = run_dir_for(source), .progress = progress_for(app)});
  });
}

// Every command here is registered as Blocking because its body waits for drives and for a whole
// tool run. The JSON names are matched to the lambda's parameters by position, so both must keep
// the same order. The deadline is read from the state on each call.
void register_split_commands(Router& router) {
  router.add<std::string>("local_bsroformer_split", Run::Blocking, {"sourcePath"},
                          [](Context& ctx, std::string source) -> Reply {
                            return local_bsroformer_split(ctx.app, source, drive_deadline(ctx.state));
                          });
  router.add<std::string, std::string>("local_marlwind_split", Run::Blocking, {"sourcePath", "engine"},
                                       [](Context& ctx, std::string source, std::string engine) -> Reply {
                                         return local_marlwind_split(ctx.app, source, engine,
                                                                     drive_deadline(ctx.state));
                                       });
  // The optional type lets a caller leave out selectedStems; the default is filled in by
  // local_split_stems, not here.
  router.add<std::string, std::optional<std::vector<std::string>>>(
      "local_split_stems", Run::Blocking, {"sourcePath", "selectedStems"},
      [](Context& ctx, std::string source, std::optional<std::vector<std::string>> stems) -> Reply {
        return local_split_stems(ctx.app, source, stems, drive_deadline(ctx.state));
      });
  router.add<std::string>("local_ensemble_split", Run::Blocking, {"sourcePath"},
                          [](Context& ctx, std::string source) -> Reply {
                            return local_ensemble_split(ctx.app, source, drive_deadline(ctx.state));
                          });
  register_output_dir_commands(router);
}

}  // namespace velmora::app::commands::tool_commands
