/*
 * Writes and flushes the message, then exits with status 1 without running destructors or exit
 * handlers.
 */
#include "lib/stop.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::app {

void stop(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace velmora::app
