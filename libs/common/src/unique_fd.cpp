/*
 * Closes the descriptor held so far, then holds `fd` instead; negative means none.
 */
#include "common/unique_fd.h"

#include <unistd.h>

namespace common {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace common
