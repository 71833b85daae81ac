#include "tools/separation_run/run_folders.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "common/log.h"
#include "common/paths.h"
#include "common/regular_file.h"
#include "common/uuid.h"
#include "tools/output_dirs/move_without_replacing.h"
#include "tools/output_dirs/numbered_folder.h"
#include "tools/output_dirs/time_stamp.h"
#include "tools/separation_run/tiers.h"

namespace velmora::app::tools::separation_run {

namespace fs = std::filesystem;

namespace {

using common::log::field;

// Copies the user's file `source` into the new file `dest` (never replacing
// one). Only a regular file is copied, read through the descriptor that was
// checked: a FIFO or a device would never end. The failure's text, if any.
std::optional<std::string> copy_regular_file(const fs::path& source, const fs::path& dest) {
  auto in = common::open_regular_file(source);
  if (!in) return in.error().text();
  common::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return std::strerror(errno);
  for (;;) {
    const ssize_t n = ::sendfile(out.get(), in->fd.get(), nullptr, std::size_t{1} << 30);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
  }
  if (::close(out.release()) != 0) return std::strerror(errno);
  return std::nullopt;
}

}  // namespace

bool is_nested_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find('/', start);
    const std::string_view part =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

common::Result<void> check_song_names(std::string_view artist, std::string_view song_name) {
  if (!is_nested_name(artist)) return common::fail(fmt::format("Invalid artist: {}", artist));
  if (!is_nested_name(song_name)) return common::fail(fmt::format("Invalid song name: {}", song_name));
  return {};
}

common::Result<void> check_tier(std::string_view tier) {
  if (find_tier(tier) != nullptr) return {};
  return common::fail(fmt::format("Unknown Tessel tier: {}", tier));
}

std::string tier_label(std::string_view tier) {
  const Tier* known = find_tier(tier);
  return std::string(known != nullptr ? known->folder_word : tier);
}

std::string run_folder_name(const std::tm& local_time, std::string_view tier) {
  return fmt::format("{}--{}", time_stamp(local_time, StampPrecision::Minute), tier_label(tier));
}

fs::path fallback_root() { return common::paths::documents_dir() / "Velmora"; }

RunRoots choose_roots(const velmora::fs::store::DriveManager& drives,
                      const std::optional<std::string>& masters_drive_id,
                      const std::optional<std::string>& stems_drive_id, const fs::path& fallback) {
  auto root = [&](const std::optional<std::string>& id, std::string_view sub) -> fs::path {
    if (!drives.drives().empty()) {
      if (id) {
        if (auto path = drives.drive_subfolder(*id, sub)) return *path;
      } else if (const auto* drive = drives.default_drive()) {
        return drive->path / sub;
      }
    }
    return fallback / sub;
  };
  return {.masters = root(masters_drive_id, "Masters"), .stems = root(stems_drive_id, "Stems")};
}

common::Result<RunPaths> run_paths(const RunRoots& roots, std::string_view artist, std::string_view song_name,
                                   std::string_view run_folder) {
  if (auto names = check_song_names(artist, song_name); !names) return common::fail(names.error());
  if (!is_nested_name(run_folder) || run_folder.find('/') != std::string_view::npos) {
    return common::fail(fmt::format("Invalid run folder: {}", run_folder));
  }
  // A part too long for a folder name would fail half-way, after its parents were made.
  for (std::string_view name : {artist, song_name}) {
    for (const auto& part : fs::path(name)) {
      if (part.native().size() > NAME_MAX) {
        return common::fail(fmt::format("Failed to create masters dir: {}", std::strerror(ENAMETOOLONG)));
      }
    }
  }
  return RunPaths{.masters_dir = roots.masters / artist / song_name,
                  .song_dir = roots.stems / artist / song_name,
                  .run_folder = std::string(run_folder)};
}

common::Result<RunFolders> create_run_folders(const RunRoots& roots, std::string_view artist,
                                              std::string_view song_name, std::string_view run_folder,
                                              std::string_view marker) {
  auto paths = run_paths(roots, artist, song_name, run_folder);
  if (!paths) return common::fail(paths.error());
  RunFolders out;
  out.masters_dir = paths->masters_dir;
  std::error_code ec;
  fs::create_directories(out.masters_dir, ec);
  if (ec) return common::fail(fmt::format("Failed to create masters dir: {}", ec.message()));

  fs::create_directories(paths->song_dir, ec);
  if (ec) return common::fail(fmt::format("Failed to create stems dir: {}", ec.message()));
  // The run folder is this run's alone: made exclusively, renamed on a collision.
  auto made = create_numbered_folder(paths->song_dir, run_folder, {.separator = "-", .most = 1000});
  if (!made) return common::fail(fmt::format("Failed to create stems dir: {}", made.error().message()));
  out.stems_dir = std::move(made->path);
  out.run_folder = std::move(made->name);
  if (!marker.empty()) {
    common::UniqueFd file(
        ::open((out.stems_dir / marker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
      const int error = errno;
      ::rmdir(out.stems_dir.c_str());
      return common::fail(fmt::format("Failed to create stems dir: {}", std::strerror(error)));
    }
  }
  return out;
}

void copy_master(const fs::path& source, const fs::path& masters_dir, std::string_view part_name) {
  const fs::path dest = masters_dir / source.filename();
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) return;  // anything there is kept as it is

  const fs::path part = masters_dir / (part_name.empty() ? ".master-" + common::Uuid::v4().to_simple_string() + ".part"
                                                         : std::string(part_name));
  std::optional<std::string> failure = copy_regular_file(source, part);
  if (!failure) {
    const std::error_code ec = move_without_replacing(part, dest);
    if (ec == std::errc::file_exists) {  // another run placed its copy first
      std::error_code ignored;
      fs::remove(part, ignored);
      return;
    }
    if (ec) failure = ec.message();
  }
  if (failure) {
    std::error_code ignored;
    fs::remove(part, ignored);
    common::log::warn(kTarget, fmt::format("Failed to copy master file: {} — continuing with separation", *failure));
    return;
  }
  common::log::info(kTarget, "Master file copied to VelStore", {field("src", source), field("dest", dest)});
}

}  // namespace velmora::app::tools::separation_run
