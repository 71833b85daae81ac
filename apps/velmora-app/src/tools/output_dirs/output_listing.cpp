#include "tools/output_dirs/output_listing.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/utf8.h"
#include "tools/output_dirs/output_dirs.h"
#include "velmora/fs/store/drive_deadline.h"

namespace velmora::app::tools {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> tool_folder(std::string_view tool_name) {
  if (tool_name == "stems") return stems_output_dir();
  if (tool_name == "mimik") return mimik_output_dir();
  return std::nullopt;
}

// `path` absolute, with links resolved as far as it exists, the rest made plain.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.lexically_normal();
  fs::path out = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : out;
}

// True when `path` is `folder` or lies below it (both resolved).
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The entries of `folder`, sorted; a folder that does not exist has none.
common::Result<std::vector<DirEntry>> read_listing(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec) || ec) return std::vector<DirEntry>{};
  fs::directory_iterator it(folder, ec);
  if (ec) return common::fail(fmt::format("Failed to read dir: {}", ec.message()), "io");

  std::vector<DirEntry> folders;
  std::vector<DirEntry> files;
  // An entry the folder cannot hand over ends the walk with what was read.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path file_name = it->path().filename();
    std::string name = common::lossy_utf8(file_name.string());
    if (name.starts_with('.')) continue;
    const fs::path entry_path = folder / file_name;
    struct stat st {};
    if (::lstat(entry_path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed since the folder was read
      return common::fail(fmt::format("Metadata error: {}", std::strerror(errno)), "io");
    }
    DirEntry entry{.name = std::move(name), .path = common::lossy_utf8(entry_path.string())};
    if (S_ISDIR(st.st_mode)) {
      entry.is_dir = true;
      folders.push_back(std::move(entry));
    } else {
      entry.size_mb = static_cast<double>(st.st_size) / 1024.0 / 1024.0;
      files.push_back(std::move(entry));
    }
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(folders.begin(), folders.end(), [](const DirEntry& a, const DirEntry& b) { return a.name > b.name; });
  std::sort(files.begin(), files.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  folders.insert(folders.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  return folders;
}

}  // namespace

common::Result<std::vector<DirEntry>> list_output_dir(std::string_view tool_name,
                                                      const std::optional<fs::path>& dir_path,
                                                      const std::vector<fs::path>& run_roots,
                                                      std::chrono::milliseconds deadline,
                                                      platform::disk::FsWatchdog& watchdog) {
  const auto tool = tool_folder(tool_name);
  if (!tool) return common::fail(fmt::format("Unknown tool: {}", tool_name), "unknown_tool");
  const fs::path folder = dir_path ? *dir_path : *tool;
  const auto no_answer = [&] { return common::fail(velmora::fs::store::drive_not_responding(deadline), "no_answer"); };
  // Each folder resolved on its own mount within the deadline; a root whose
  // mount does not answer holds nothing that could be listed.
  const auto resolved_on_drive = [&](const fs::path& path) {
    return watchdog.run(path, deadline, [path] { return resolved(path); });
  };
  if (dir_path) {
    const auto target = resolved_on_drive(folder);
    if (!target) return no_answer();
    const auto under = [&](const fs::path& root) {
      const auto real_root = resolved_on_drive(root);
      return real_root && inside(*target, *real_root);
    };
    if (!under(*tool) && std::none_of(run_roots.begin(), run_roots.end(), under)) {
      return common::fail(fmt::format("Folder is outside the tool folder: {}", common::lossy_utf8(folder.string())),
                          "outside");
    }
  }
  auto entries = watchdog.run(folder, deadline, [folder] { return read_listing(folder); });
  if (!entries) return no_answer();
  return std::move(*entries);
}

common::Json serialize_dir_entry(const DirEntry& entry) {
  common::Json out = common::Json::object();
  out["name"] = entry.name;
  out["path"] = entry.path;
  out["isDir"] = entry.is_dir;
  out["sizeMb"] = entry.size_mb;
  return out;
}

}  // namespace velmora::app::tools
