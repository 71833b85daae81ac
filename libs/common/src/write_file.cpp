/*
 * Replaces a file as a whole: the text goes to a temporary file beside it, is synced, and is then
 * renamed over the target. Until the rename the old content stays in place, and a failure after
 * the temporary file is opened removes that file.
 */
#include "common/write_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/unique_fd.h"

namespace common {

namespace {
std::unexpected<Error> io_failure(int err) {
  return fail(std::error_code(err, std::generic_category()).message(), "io");
}
}  // namespace

std::filesystem::path atomic_write_temporary(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  // Appends to the name itself, so the file stays in the same folder and the rename within one
  // file system.
  p += ".tmp";
  return p;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path tmp = atomic_write_temporary(path);
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) return io_failure(errno);
    std::size_t put = 0;
    while (put < text.size()) {
      const ssize_t n = ::write(fd.get(), text.data() + put, text.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that takes nothing sets no errno, so EIO is reported. The error is saved before
        // unlink can overwrite it.
        const int err = n < 0 ? errno : EIO;
        ::unlink(tmp.c_str());
        return io_failure(err);
      }
      put += static_cast<std::size_t>(n);
    }
    // On the disk before the rename, so a crash never leaves the file named
    // `path` without its whole text.
    if (::fsync(fd.get()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return io_failure(err);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return io_failure(err);
  }
  return {};
}

}  // namespace common
