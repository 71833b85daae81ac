/*
 * Works out where a run's masters and stems go, makes those folders and places a copy of the
 * source song among the masters. The roots from choose_roots pass through run_paths, which checks
 * the names before create_run_folders touches the disk. copy_master fills a part file and moves it
 * to a free name, and remove_master_copy can take that copy away again using the descriptor kept
 * in MasterCopy.
 */
#include "tools/separation_run/run_folders.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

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

// The names tried for a master copy: the source's own, then "-2" up to this.
constexpr int kMostMasterNames = 1000;

// Copies the open source `in` into the new file `dest` (never replacing
// one), and keeps `kept` open on it where the system lets it be reopened
// (through /proc). The failure's text, if any.
std::optional<std::string> copy_into(const common::RegularFile& in, const fs::path& dest, common::UniqueFd& kept) {
  common::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return std::strerror(errno);
  // Held for reading only: a descriptor open for writing would keep the
  // drive from being made read-only or unmounted.
  kept.reset(::open(("/proc/self/fd/" + std::to_string(out.get())).c_str(), O_RDONLY | O_CLOEXEC));
  off_t offset = 0;
  for (;;) {
    // sendfile advances offset by what it sent, so a short count simply leads to another round,
    // and 0 means the end of the source. The 1 GiB is only the most asked for in one call.
    const ssize_t n = ::sendfile(out.get(), in.fd.get(), &offset, std::size_t{1} << 30);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
  }
  // Some file systems report a failed write only at close, so its result counts. release() gives
  // up ownership first, or the descriptor would be closed twice.
  if (::close(out.release()) != 0) return std::strerror(errno);
  return std::nullopt;
}

// True when `path` is a regular file (not a link) holding exactly the bytes of `in`.
bool holds_same_bytes(const fs::path& path, const common::RegularFile& in) {
  auto other = common::open_regular_file(path, {.follow_links = false});
  if (!other || other->size != in.size) return false;
  std::vector<char> a(std::size_t{1} << 16), b(a.size());
  for (std::uint64_t at = 0; at < in.size;) {
    // The last block is shorter: 100000 bytes are compared as 65536 and then 34464.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(a.size(), in.size - at));
    auto read_whole = [want, at](int fd, char* out) {
      for (std::size_t got = 0; got < want;) {
        // pread leaves the descriptor's own position alone, so the same source can be compared
        // with several files. Getting 0 bytes before the block is full means that the file has
        // shrunk, which counts as a difference.
        const ssize_t n = ::pread(fd, out + got, want - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
      }
      return true;
    };
    if (!read_whole(in.fd.get(), a.data()) || !read_whole(other->fd.get(), b.data()) ||
        std::memcmp(a.data(), b.data(), want) != 0) {
      return false;
    }
    at += want;
  }
  return true;
}

}  // namespace

// Checks each part between slashes, so that a path joined from the name neither starts at the root
// nor steps upwards. "a/b" passes; "/a", "a//b" and "a/" fail on an empty part, "../a" on its
// first one.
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

// A tier without an entry serves as its own label, so nothing fails here; refusing it is up to
// check_tier.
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
  // A given id that leads nowhere goes to the fallback, not to the default drive, which is used
  // only when no id was given. Masters and stems are resolved separately and may end up on
  // different drives.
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
  // Stricter than for artist and song: "a/b" is a valid nested name but fails here, because the
  // run folder must be a single part.
  if (!is_nested_name(run_folder) || run_folder.find('/') != std::string_view::npos) {
    return common::fail(fmt::format("Invalid run folder: {}", run_folder));
  }
  // A part too long for a folder name would fail half-way, after its parents were made.
  for (std::string_view name : {artist, song_name}) {
    for (const auto& part : fs::path(name)) {
      // The limit counts bytes, not characters. With NAME_MAX at 255, a part of 128 two-byte
      // letters has 256 bytes and is refused.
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
  // Path and name are taken from what was really made; after a collision they differ from the
  // run_folder asked for.
  out.stems_dir = std::move(made->path);
  out.run_folder = std::move(made->name);
  if (!marker.empty()) {
    common::UniqueFd file(
        ::open((out.stems_dir / marker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
      // Saved first, because rmdir may overwrite errno before the message is built.
      const int error = errno;
      ::rmdir(out.stems_dir.c_str());
      return common::fail(fmt::format("Failed to create stems dir: {}", std::strerror(error)));
    }
  }
  return out;
}

// The song is written under a part name and gets its final name only once whole. Nothing is
// returned after a failure or when the names run out, both with a warning, and also, silently,
// when an identical copy is already there: only a copy made by this call is handed back.
std::optional<MasterCopy> copy_master(const fs::path& source, const fs::path& masters_dir, std::string_view part_name) {
  auto warn = [](std::string_view failure) {
    common::log::warn(kTarget, fmt::format("Failed to copy master file: {} — continuing with separation", failure));
  };
  auto in = common::open_regular_file(source);
  if (!in) {
    warn(in.error().text());
    return std::nullopt;
  }
  const fs::path part = masters_dir / (part_name.empty() ? ".master-" + common::Uuid::v4().to_simple_string() + ".part"
                                                         : std::string(part_name));
  const fs::path name = source.filename();
  const std::string stem = name.stem().string();
  const std::string extension = name.extension().string();
  bool copied = false;    // the part holds the whole song
  common::UniqueFd copy;  // the part, held open
  bool present = false;   // a name holds the same bytes already
  for (int n = 1; n <= kMostMasterNames && !present; ++n) {
    const fs::path dest = masters_dir / (numbered_name(stem, n, "-") + extension);
    struct stat st {};
    // lstat looks at the name itself, so even a link that leads nowhere counts as taken.
    if (::lstat(dest.c_str(), &st) == 0) {
      // An earlier run's copy; anything else holding the name is never taken for the copy.
      present = S_ISREG(st.st_mode) && holds_same_bytes(dest, *in);
      continue;
    }
    // Done once, at the first free name; after a lost race the same part is tried under the next
    // name.
    if (!copied) {
      if (auto failure = copy_into(*in, part, copy)) {
        std::error_code ignored;
        fs::remove(part, ignored);
        warn(*failure);
        return std::nullopt;
      }
      copied = true;
    }
    // The name may have been taken since the lstat above, so the move itself has to refuse an
    // existing file.
    const std::error_code ec = move_without_replacing(part, dest);
    if (ec == std::errc::file_exists) {  // another run placed a file there first
      present = holds_same_bytes(dest, *in);
      continue;
    }
    if (ec) {
      std::error_code ignored;
      fs::remove(part, ignored);
      warn(ec.message());
      return std::nullopt;
    }
    common::log::info(kTarget, "Master file copied to VelStore", {field("src", source), field("dest", dest)});
    return MasterCopy{.path = dest, .file = std::move(copy)};
  }
  // The song was copied but every later name was taken, or another run had placed the same bytes
  // first, so the part is no longer needed.
  if (copied) {
    std::error_code ignored;
    fs::remove(part, ignored);
  }
  if (!present) warn(std::make_error_code(std::errc::file_exists).message());
  return std::nullopt;
}

void remove_master_copy(const MasterCopy& copy) {
  // The copy is held open, so no other file can have its identity meanwhile.
  struct stat held {};
  struct stat named {};
  // Device and inode together identify a file: the name is unlinked only while it still leads to
  // the one held open. lstat keeps a link put in its place from passing for it, and without an
  // open descriptor the file stays.
  if (!copy.file || ::fstat(copy.file.get(), &held) != 0 || ::lstat(copy.path.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return;
  }
  if (::unlink(copy.path.c_str()) == 0) {
    common::log::info(kTarget, "Master copy removed: the song could not be decoded", {field("file", copy.path)});
  }
}

}  // namespace velmora::app::tools::separation_run
