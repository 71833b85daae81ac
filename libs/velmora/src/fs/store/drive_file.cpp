/*
 * Runs file calls on a drive through the watchdog, whose empty result is read as no answer within
 * the deadline.
 */
#include "velmora/fs/store/drive_file.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "velmora/fs/store/drive_deadline.h"

namespace velmora::fs::store {

std::expected<common::RegularFile, DriveFileError> open_on_drive(const std::filesystem::path& path,
                                                                 std::chrono::milliseconds deadline,
                                                                 platform::disk::FsWatchdog& watchdog) {
  using Opened = std::expected<common::RegularFile, DriveFileError>;
  // The path is copied into the task, which therefore does not lean on the caller's reference.
  auto opened = watchdog.run(path, deadline, [path]() -> Opened {
    struct stat st {};
    // Asked first to tell Missing from Unreadable; any failure of stat counts as Missing, with the
    // system's text.
    if (::stat(path.c_str(), &st) != 0) {
      return std::unexpected(DriveFileError{DriveFileError::Kind::Missing, std::strerror(errno)});
    }
    auto file = common::open_regular_file(path);
    if (!file) return std::unexpected(DriveFileError{DriveFileError::Kind::Unreadable, file.error().text()});
    return std::move(*file);
  });
  if (!opened) return std::unexpected(DriveFileError{DriveFileError::Kind::NoAnswer, drive_not_responding(deadline)});
  // Only the watchdog's layer is unwrapped: the inner result may still be Missing or Unreadable.
  return std::move(*opened);
}

bool drive_answers(const std::filesystem::path& path, std::chrono::milliseconds deadline,
                   platform::disk::FsWatchdog& watchdog) {
  // The task touches no file, so this tells only whether the watchdog ran it for this path in
  // time.
  return watchdog.run(path, deadline, [] { return true; }).has_value();
}

bool drive_responds(const std::filesystem::path& path, std::chrono::milliseconds deadline,
                    platform::disk::FsWatchdog& watchdog) {
  // Unlike drive_answers, the task makes a real call on the path.
  return watchdog
      .run(path, deadline,
           [path] {
             struct statvfs st {};
             ::statvfs(path.c_str(), &st);  // any answer will do, a refusal too
             return true;
           })
      .has_value();
}

}  // namespace velmora::fs::store
