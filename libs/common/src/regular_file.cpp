/*
 * Opens a path for reading and hands it over only if it is a regular file. The type is checked on
 * the open descriptor rather than on the path, so the file checked is the file later read.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

std::string OpenFileError::text() const {
  return not_regular() ? std::string(kNotRegularFile) : std::string(std::strerror(error_number));
}

Error OpenFileError::error() const { return Error{not_regular() ? std::string(kNotRegularFileKind) : "io", text()}; }

std::expected<RegularFile, OpenFileError> open_regular_file(const std::filesystem::path& path,
                                                            const OpenFileOptions& options) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.follow_links ? 0 : O_NOFOLLOW);
  // With O_NOFOLLOW a symbolic link as the last component makes the open fail.
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::unexpected(OpenFileError{errno});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenFileError{errno});
  // A directory opens for reading without an error and is turned away here; 0 stands in for an
  // errno, since no call failed.
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFileError{0});
  // O_NONBLOCK was only for the open, so the caller gets a descriptor with ordinary blocking
  // reads.
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(OpenFileError{errno});
  }
  return RegularFile{.fd = std::move(fd), .size = static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace common
