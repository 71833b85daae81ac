/*
 * Answers where the stems folder is and what a tool folder holds. The listing command turns its
 * optional text into an optional path, lets the output folder code list it, and wraps the entries
 * or the error text in the envelope.
 */
#include "commands/tools/output_dir_commands.h"

#include "commands/tools/tool_envelope.h"
#include "common/utf8.h"
#include "tools/output_dirs/output_dirs.h"
#include "tools/output_dirs/output_listing.h"

namespace velmora::app::commands::tools {

Json get_stems_output_dir() { return Json(common::lossy_utf8(app::tools::stems_output_dir().string())); }

Json list_output_dir(const std::string& tool_name, const std::optional<std::string>& dir_path) {
  std::optional<std::filesystem::path> folder;
  // An absent dirPath stays an empty optional, while an empty text becomes an empty path: the two
  // are passed on as different requests.
  if (dir_path) folder = *dir_path;
  auto entries = app::tools::list_output_dir(tool_name, folder);
  if (!entries) return envelope_error(entries.error().message);
  // Starting from an array makes a folder without entries answer [] and not null.
  Json data = Json::array();
  for (const auto& entry : *entries) data.push_back(app::tools::serialize_dir_entry(entry));
  return envelope_ok(std::move(data));
}

void register_output_dir_commands(Router& router) {
  router.add("get_stems_output_dir", Run::Task, {}, [](Context&) -> Reply { return get_stems_output_dir(); });
  router.add<std::string, std::optional<std::string>>(
      "list_output_dir", Run::Blocking, {"toolName", "dirPath"},
      [](Context&, std::string tool, std::optional<std::string> dir) -> Reply { return list_output_dir(tool, dir); });
}

}  // namespace velmora::app::commands::tools
