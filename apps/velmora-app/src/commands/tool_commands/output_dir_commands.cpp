/*
 * Answers where the stems tool writes and what an output folder holds. For a listing, the command
 * first gathers the run folders of the drives, then hands them with the tool name, the optional
 * folder and the drive deadline to the tools layer, and wraps the outcome in an envelope.
 */
#include "commands/tool_commands/output_dir_commands.h"

#include <shared_mutex>

#include "commands/tool_commands/tool_envelope.h"
#include "common/utf8.h"
#include "tools/output_dirs/output_dirs.h"
#include "tools/output_dirs/output_listing.h"
#include "tools/separation_run/run_folders.h"

namespace velmora::app::commands::tool_commands {

std::vector<std::filesystem::path> run_roots(const DriveManagerLock& drives) {
  // Where separation runs put masters and stems: every drive's folders, and
  // the stand-in folder used while no drive is registered.
  std::vector<std::filesystem::path> roots;
  const auto fallback = tools::separation_run::fallback_root();
  roots.push_back(fallback / "Masters");
  roots.push_back(fallback / "Stems");
  // Taken for reading while the drive paths are copied and released on return, so the listing that
  // follows runs without it.
  std::shared_lock lock(drives.lock);
  for (const auto& drive : drives.manager.drives()) {
    roots.push_back(drive.path / "Masters");
    roots.push_back(drive.path / "Stems");
  }
  return roots;
}

Json get_stems_output_dir() { return Json(common::lossy_utf8(tools::stems_output_dir().string())); }

Json list_output_dir(const std::string& tool_name, const std::optional<std::string>& dir_path,
                     const std::vector<std::filesystem::path>& run_roots, std::chrono::milliseconds deadline) {
  std::optional<std::filesystem::path> folder;
  if (dir_path) folder = *dir_path;
  auto entries = tools::list_output_dir(tool_name, folder, run_roots, deadline);
  // A listing failure travels inside the envelope as a normal reply, not as a failed Reply.
  if (!entries) return envelope_error(entries.error().message);
  Json data = Json::array();
  for (const auto& entry : *entries) data.push_back(tools::serialize_dir_entry(entry));
  return envelope_ok(std::move(data));
}

void register_output_dir_commands(Router& router) {
  router.add("get_stems_output_dir", Run::Task, {}, [](Context&) -> Reply { return get_stems_output_dir(); });
  router.add<std::string, std::optional<std::string>>(
      "list_output_dir", Run::Blocking, {"toolName", "dirPath"},
      [](Context& ctx, std::string tool, std::optional<std::string> dir) -> Reply {
        return list_output_dir(tool, dir, run_roots(*ctx.state.drives), drive_deadline(ctx.state));
      });
}

}  // namespace velmora::app::commands::tool_commands
