/*
 * Reads a file to its end with POSIX calls, in pieces of up to 64 KiB appended to the caller's
 * string, and returns errno's text on failure.
 */
#include "quib/music/tessel/engine/model/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovri::quib::music::tessel::engine::model {

bool read_whole_file(const std::filesystem::path& path, std::string& out, std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  out.clear();
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal that interrupts the read is no failure, so the read is repeated.
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      reason = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace ovri::quib::music::tessel::engine::model
