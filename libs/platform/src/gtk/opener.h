#pragma once
// Opening addresses and folders in the user's default applications (GIO).
// A default application that starts but then gives up at once (a browser
// that refuses to run as root, say) is not a failure GIO can report: the
// launch watches the started program for a while and logs how it ended.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::shell::gtk {

// How a watched program ended while it was watched; nullopt status: it was
// still running when the watch ended.
struct LaunchOutcome {
  std::string app;                 // the application's display name
  std::optional<int> exit_status;  // 0: ended well; else the exit code, or 128 + the signal
};
using LaunchWatchFn = std::function<void(const LaunchOutcome&)>;

struct LaunchParams {
  std::string_view what = "address";       // for the log and the error text: "address", "folder"
  std::chrono::milliseconds watch{15000};  // how long a failure of the started program is still reported
  LaunchWatchFn on_outcome;                // may be empty; runs on the main context
};

// Starts the default application for `uri` and answers at once. Fails when no
// application is registered for it or when it cannot be started; the text
// says which. A started program that ends with an error while it is watched
// is logged as a warning (and passed to `on_outcome`). Needs a running
// default main context for the watch.
std::expected<void, std::string> launch_default_for_uri(const std::string& uri, const LaunchParams& params);

// What a person is told when a started program ended with an error while it
// was watched: its name and exit status, and (for a process of the root user)
// that many programs, browsers among them, refuse to run as root.
std::string launch_failure_reason(const LaunchOutcome& outcome, bool running_as_root);

}  // namespace platform::shell::gtk
