/*
 * Builds the replies for the run index, folder listings and audio metadata. The commands that
 * touch a caller's path go through the watchdog, so a file system that hangs becomes an error
 * reply. A listing resolves the folder, finds the mount points directly inside it, reads the
 * folder without touching those, asks each of them separately in the time left, and sorts last.
 * The run index is read and converted completely before the drives' lock is taken, and is then
 * joined to the drives by id.
 */
#include "commands/storage/media_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <set>

#include "commands/storage/storage_support.h"
#include "common/utf8.h"
#include "ovri/redarudivez/sqlite/pool.h"
#include "platform/disk/mount_table.h"
#include "velmora/audio/metadata.h"
#include "velmora/fs/store/drive_deadline.h"

namespace velmora::app::commands::storage {

namespace fs = std::filesystem;

namespace {

namespace sql = ovri::redarudivez::sqlite;
namespace store = velmora::fs::store;

// Lets a unique_ptr own the directory stream, so it is closed on every way out of read_directory.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One run index row as read.
struct RunRow {
  std::string id;
  std::optional<std::string> artist;
  std::string song_name;
  std::string run_folder;
  std::string tier;
  std::int64_t stem_count = 0;
  std::string relative_path;
  std::string drive_id;
  std::string created_at;
  std::string metadata;
};

// Columns are read by position, so the indexes here must match the SELECT list in list_stems_runs:
// 0 is id, 1 is artist, 5 is stem_count, 9 is metadata. Only the artist is read as optional; a
// failure in any other column fails the row.
common::Result<RunRow> read_run_row(const sql::Row& row) {
  RunRow out;
  common::Error error;
  auto text = [&](size_t i, std::string& into) {
    auto v = sql::as_text(row[i]);
    if (!v)
      error = v.error();
    else
      into = std::move(*v);
    return v.has_value();
  };
  auto artist = sql::as_optional_text(row[1]);
  auto stems = sql::as_int(row[5]);
  if (!artist) return common::fail(artist.error());
  if (!stems) return common::fail(stems.error());
  out.artist = std::move(*artist);
  out.stem_count = *stems;
  // The && chain stops at the first column that cannot be read, so `error` holds that column's
  // error and is not overwritten by a later one.
  if (!(text(0, out.id) && text(2, out.song_name) && text(3, out.run_folder) && text(4, out.tier) &&
        text(6, out.relative_path) && text(7, out.drive_id) && text(8, out.created_at) && text(9, out.metadata))) {
    return common::fail(error);
  }
  return out;
}

}  // namespace

common::Json dir_entry_json(const DirEntry& entry) {
  Json j = Json::object();
  j["name"] = entry.name;
  j["path"] = entry.path;
  j["isDir"] = entry.is_dir;
  // JSON has no number for infinity or NaN, so such a size is written as null.
  j["sizeMb"] = std::isfinite(entry.size_mb) ? Json(entry.size_mb) : Json(nullptr);
  return j;
}

namespace {

// A FIFO, a device or a socket is no folder to list: refused, named as
// `shown`, as register_velstore refuses a path that is no folder.
bool special_file(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode); }

// The listing itself. The attributes of the entries named in `elsewhere` are
// not read (they lie on mounts of their own); those entries come back as
// unreadable ones.
common::Result<std::vector<DirEntry>> read_directory(const std::string& dir_path, const std::string& shown,
                                                     const std::set<std::string>& elsewhere) {
  std::vector<DirEntry> entries;
  struct stat st {};
  // stat follows links, so a link to a folder is listed like the folder itself. Any stat failure,
  // not just a missing path, gives an empty list.
  if (dir_path.empty() || ::stat(dir_path.c_str(), &st) != 0) return entries;
  if (special_file(st.st_mode)) return common::fail(fmt::format("Path '{}' is not a directory", shown), "not_dir");
  // A regular file is no error: it gives an empty list, unlike the special files refused above.
  if (!S_ISDIR(st.st_mode)) return entries;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(dir_path.c_str()));
  if (!dir) return common::fail("Failed to read dir: " + common::os_error_text(errno), "io");
  const std::string prefix = dir_path.ends_with('/') ? dir_path : dir_path + "/";
  while (dirent* item = ::readdir(dir.get())) {
    std::string name = common::lossy_utf8(item->d_name);
    // This also drops "." and "..", which readdir returns along with the real entries.
    if (name.starts_with('.')) continue;
    DirEntry entry{.name = name, .path = prefix + name};
    // When the attributes are not read, the entry is still listed, with is_dir false and size 0.
    struct stat own {};
    // The entry itself: a link is listed as a link, never as what it points to.
    if (!elsewhere.contains(item->d_name) &&
        ::fstatat(::dirfd(dir.get()), item->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_dir = S_ISDIR(own.st_mode);
      // Bytes to units of 1048576: a file of 1572864 bytes gives 1.5.
      entry.size_mb = static_cast<double>(own.st_size) / 1048576.0;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Folders come before files, then names compare by byte, so capitals precede small letters: folder
// "b" and files "a" and "A" come out as "b", "A", "a".
void sort_entries(std::vector<DirEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;  // byte by byte, as unsigned bytes
  });
}

// The names directly inside the folder `real` that are mount points.
std::set<std::string> mount_points_in(const fs::path& real) {
  std::set<std::string> names;
  // If the mount table cannot be read the set is empty, and the caller then reads the attributes
  // of all entries in one pass.
  auto mounts = platform::disk::read_mount_table({});
  if (!mounts) return names;
  for (const auto& m : *mounts) {
    const fs::path point(m.mount_point);
    // Only direct children count: for `real` "/mnt", the mount "/mnt/a" gives "a" while "/mnt/a/b"
    // gives nothing. The root is excluded because its parent path is itself. The comparison is on
    // path text, so `real` has to be resolved already.
    if (point.has_parent_path() && point != point.root_path() && point.parent_path() == real)
      names.insert(point.filename().native());
  }
  return names;
}

}  // namespace

// Runs on the calling thread with no time limit. The empty set means that mount points inside the
// folder are read like other entries.
common::Result<std::vector<DirEntry>> list_directory(const std::string& dir_path) {
  auto entries = read_directory(dir_path, dir_path, {});
  if (entries) sort_entries(*entries);
  return entries;
}

common::Result<std::vector<DirEntry>> list_directory(const std::string& dir_path, platform::disk::FsWatchdog& watchdog,
                                                     std::chrono::milliseconds deadline) {
  // One end time is shared by all steps, so the whole listing keeps to a single deadline. If
  // resolving takes 1200 ms of 5000, `left` gives the next step about 3800; once the time is used
  // up it gives 0, never a negative wait.
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  };
  if (dir_path.empty()) return std::vector<DirEntry>{};
  auto real = watchdog.real_path(dir_path, deadline);
  if (!real) return common::fail(velmora::fs::store::drive_not_responding(deadline));
  if (!*real) return std::vector<DirEntry>{};  // not there: nothing to list
  // A dead mount inside the folder would hold the whole listing at its entry.
  const std::set<std::string> elsewhere = mount_points_in(**real);
  // Captures are copies, because the read may go on after the deadline. The folder is opened by
  // the caller's spelling, so entry paths keep it, while the resolved path is used for the
  // watchdog and for the refusal text.
  auto entries = watchdog.run(**real, left(), [dir_path, shown = store::path_text(**real), elsewhere] {
    return read_directory(dir_path, shown, elsewhere);
  });
  if (!entries) return common::fail(velmora::fs::store::drive_not_responding(deadline));
  // The folder answered in time but the listing failed: its own error is passed on unchanged.
  if (!*entries) return *entries;
  for (const auto& raw : elsewhere) {
    // Entries carry names made valid UTF-8, so the raw mount name is converted the same way to
    // find its entry. The path to query is still built from the raw bytes.
    const std::string name = common::lossy_utf8(raw);
    auto entry =
        std::find_if((*entries)->begin(), (*entries)->end(), [&](const DirEntry& e) { return e.name == name; });
    if (entry == (*entries)->end()) continue;  // hidden, or gone by now
    const fs::path point = **real / raw;
    auto own = watchdog.run(
        point, left(), [point]() -> std::optional<struct stat> {
          struct stat st {};
          if (::lstat(point.c_str(), &st) != 0) return std::nullopt;
          return st;
        });
    // A missed deadline and a failed lstat are treated alike: the entry keeps is_dir false and
    // size 0, and the rest of the listing stands.
    if (own && *own) {
      entry->is_dir = S_ISDIR((*own)->st_mode);
      entry->size_mb = static_cast<double>((*own)->st_size) / 1048576.0;
    }
  }
  // Sorting has to wait until here, because a mount point counts as a file until its attributes
  // arrive and would be placed among the files.
  sort_entries(**entries);
  return std::move(*entries);
}

common::Result<velmora::audio::AudioMetadata> extract_audio_metadata(const std::string& file_path,
                                                                     platform::disk::FsWatchdog& watchdog,
                                                                     std::chrono::milliseconds deadline) {
  auto metadata = watchdog.run(file_path, deadline,
                               [path = fs::path(file_path)] { return velmora::audio::read_audio_metadata(path); });
  // An empty outer result means the deadline passed; an error from reading the metadata itself
  // sits in the inner result and is returned as it is.
  if (!metadata) return common::fail(velmora::fs::store::drive_not_responding(deadline));
  return std::move(*metadata);
}

// "/mnt/a" and "Stems/x" give "/mnt/a/Stems/x". An empty drive path adds no slash, so the relative
// path comes back unchanged rather than turning absolute.
std::string run_folder_path(const fs::path& drive_path, const std::string& relative_path) {
  if (relative_path.starts_with('/')) return relative_path;
  std::string base = store::path_text(drive_path);
  if (!base.empty() && !base.ends_with('/')) base += '/';
  return base + relative_path;
}

Reply list_stems_runs(Managed& state) {
  constexpr std::string_view kDbError = "DB error: ";
  auto pool = state.app_state->pool();
  if (!pool) return std::unexpected(pool.error().message);
  // COALESCE turns a null metadata into '{}', which read_run_row needs because it reads that
  // column as required text.
  auto rows = (*pool)->query(
      "SELECT id, artist, song_name, run_folder, tier, stem_count, relative_path, drive_id, created_at, "
      "COALESCE(metadata, '{}') AS metadata FROM velmora_stems_index ORDER BY created_at DESC");
  if (!rows) return failed(kDbError, rows.error());
  std::vector<RunRow> runs;
  runs.reserve(rows->size());
  for (const auto& row : *rows) {
    auto run = read_run_row(row);
    // One unreadable row fails the whole reply; no partial list is returned.
    if (!run) return failed(kDbError, run.error());
    runs.push_back(std::move(*run));
  }
  Json out = Json::array();
  // Held until the reply is built, since `drive` points at an entry owned by the manager.
  std::shared_lock lock(state.drives->lock);
  for (auto& run : runs) {
    // A run whose drive is not found is still listed, with driveLabel and absolutePath null.
    const store::Drive* drive = state.drives->manager.find_drive(run.drive_id);
    Json j = Json::object();
    j["id"] = std::move(run.id);
    j["artist"] = run.artist ? Json(std::move(*run.artist)) : Json(nullptr);
    j["songName"] = std::move(run.song_name);
    j["runFolder"] = std::move(run.run_folder);
    j["tier"] = std::move(run.tier);
    j["stemCount"] = run.stem_count;
    // Copied, not moved like its neighbours, because absolutePath below still needs it.
    j["relativePath"] = run.relative_path;
    j["driveId"] = std::move(run.drive_id);
    j["driveLabel"] = drive ? Json(drive->label) : Json(nullptr);
    j["absolutePath"] = drive ? Json(run_folder_path(drive->path, run.relative_path)) : Json(nullptr);
    j["createdAt"] = std::move(run.created_at);
    j["metadata"] = std::move(run.metadata);
    out.push_back(std::move(j));
  }
  return out;
}

void register_media_commands(Router& router) {
  router.add("list_stems_runs", Run::Local, {},
             [](Context& ctx) { return guarded("Task failed: ", [&] { return list_stems_runs(ctx.state); }); });
  router.add<std::string>(
      "list_directory", Run::Blocking, {"dirPath"}, [](Context& ctx, std::string dir_path) -> Reply {
        return guarded("Task failed: ", [&]() -> Reply {
          auto entries = list_directory(dir_path, platform::disk::FsWatchdog::shared(), drive_deadline(ctx.state));
          if (!entries) return std::unexpected(entries.error().message);
          Json out = Json::array();
          for (const auto& e : *entries) out.push_back(dir_entry_json(e));
          return out;
        });
      });
  router.add<std::string>(
      "extract_audio_metadata", Run::Blocking, {"filePath"}, [](Context& ctx, std::string file_path) -> Reply {
        return guarded("Task failed: ", [&]() -> Reply {
          auto metadata =
              extract_audio_metadata(file_path, platform::disk::FsWatchdog::shared(), drive_deadline(ctx.state));
          if (!metadata) return std::unexpected(metadata.error().message);
          return velmora::audio::to_json(*metadata);
        });
      });
}

}  // namespace velmora::app::commands::storage
