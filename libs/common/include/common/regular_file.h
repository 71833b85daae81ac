#pragma once
// Opening a file that a user or a request chose. Such a path may name a FIFO
// (whose open waits for a writer for ever), a device, a folder or a socket:
// every road that reads a user's file opens it here, and reads it through
// the descriptor this gives, never by its name again.
//
//   auto file = common::open_regular_file(path);
//   if (!file) return fail("Cannot open: " + file.error().text());
//   read_from(file->fd.get(), file->size);
//
// The open itself never waits on the file (O_NONBLOCK); anything that is not
// a regular file once opened is refused with kNotRegularFile, and only then
// are reads made blocking again. Blocking all the same where the file system
// is (a dead mount): call it where file work may block.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace common {

// The text of a path that names something other than a regular file.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
// The error kind of that refusal (a failed open or fstat is kind "io").
inline constexpr std::string_view kNotRegularFileKind = "not_regular_file";

struct RegularFile {
  UniqueFd fd;             // read-only, close-on-exec, blocking reads
  std::uint64_t size = 0;  // bytes, as fstat saw them at the open
};

struct OpenFileError {
  int error_number = 0;  // errno of the failed open or fstat; 0 when it is not a regular file

  bool not_regular() const { return error_number == 0; }
  // The system's description ("No such file or directory") or kNotRegularFile.
  std::string text() const;
  // The same as an error value: kind "io" or kNotRegularFileKind, message text().
  Error error() const;
};

struct OpenFileOptions {
  // Off: a symbolic link as the last part of the path fails (ELOOP), for a
  // path already resolved against a scope that a link swapped in must not leave.
  bool follow_links = true;
};

std::expected<RegularFile, OpenFileError> open_regular_file(const std::filesystem::path& path,
                                                            const OpenFileOptions& options = {});

}  // namespace common
