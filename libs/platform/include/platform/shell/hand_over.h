#pragma once
// A launch of the program while its window runs: the launch's addresses of
// the program's URL scheme (or, with none, a request to show the window) go to
// the running instance over the session bus, and the launch ends. A hand-over
// opens no display and touches none of the application's data, so it works
// from a terminal of the same session that has no display of its own.

#include <chrono>
#include <string>

#include "common/result.h"

namespace platform::shell {

struct HandOverOptions {
  std::string application_id;          // the D-Bus name the running instance holds
  std::string url_scheme = "velmora";  // only addresses of this scheme are handed over
  std::chrono::milliseconds wait{0};   // how long to wait for the instance to appear on the bus
};

// True when the running instance took the launch; false when no instance
// holds `application_id` on this process's session bus within `wait` (or there
// is no session bus at all): the caller is then on its own. Fails when the
// instance was found but the hand-over could not be sent.
common::Result<bool> hand_over(const HandOverOptions& options, int argc, char** argv);

}  // namespace platform::shell
