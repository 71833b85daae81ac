#pragma once
// A file that a user chose, opened on the mount its path reaches within the
// drive deadline (drive_deadline.h), so that a dead network or FUSE mount
// answers "Drive path did not respond within 3 s" instead of holding the
// command for ever.
//
//   auto song = store::open_on_drive(path, state.drive_deadline());
//   if (!song && song.error().kind == store::DriveFileError::Kind::Missing) return not_found(path);
//   read_from(song->fd.get());   // the file as it was checked: it cannot be swapped any more
//
// The status query (links followed) and the open (common::open_regular_file:
// a FIFO, a device or a folder is refused unopened) run as one call on
// platform::disk::FsWatchdog. Blocking: call it on the blocking pool.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "common/regular_file.h"
#include "platform/disk/fs_watchdog.h"

namespace velmora::fs::store {

struct DriveFileError {
  enum class Kind {
    NoAnswer,    // the mount did not answer in time: text is drive_not_responding
    Missing,     // the status query failed: the system's text ("No such file or directory")
    Unreadable,  // it is there but cannot be opened, or is no regular file ("not a regular file")
  };
  Kind kind = Kind::Missing;
  std::string text;
};

std::expected<common::RegularFile, DriveFileError> open_on_drive(
    const std::filesystem::path& path, std::chrono::milliseconds deadline,
    platform::disk::FsWatchdog& watchdog = platform::disk::FsWatchdog::shared());

// True when the mount that `path` reaches answers the look-ups along the
// path within `deadline`; the path itself need not exist (a folder that a
// run will make).
bool drive_answers(const std::filesystem::path& path, std::chrono::milliseconds deadline,
                   platform::disk::FsWatchdog& watchdog = platform::disk::FsWatchdog::shared());

// True when the file system that `path` lies on still answers within
// `deadline`: the look-ups along the path and a status query of the file
// system itself (statvfs), which a network or FUSE server answers itself,
// never from the system's caches. For watching a drive while work on it goes
// on elsewhere; the path need not exist.
bool drive_responds(const std::filesystem::path& path, std::chrono::milliseconds deadline,
                    platform::disk::FsWatchdog& watchdog = platform::disk::FsWatchdog::shared());

}  // namespace velmora::fs::store
