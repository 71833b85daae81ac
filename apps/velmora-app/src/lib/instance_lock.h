#pragma once
// One window per data folder. The window holds an exclusive flock(2) on
// "<data folder>/velmora/window.lock" for its whole life; the kernel lets go
// when the process ends, however it ends. A launch that finds the lock taken
// and cannot hand over to the window that holds it (another display or
// session bus) stops with kNotReachableText instead of opening a second
// window on the same store, models and settings.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace velmora::app {

// The exit status of a launch that found the window running but could not reach it.
inline constexpr int kNotReachableStatus = 3;

class InstanceLock {
 public:
  // "<data folder>/velmora/window.lock".
  static std::filesystem::path default_path();

  // Takes the lock at `path` without waiting, making the file (0600) and its
  // folder as needed, and writes this process's id into it. Answers nullopt
  // when another holder has it; fails with "cannot lock {path}: {os error}"
  // when the file cannot be made or locked.
  static common::Result<std::optional<InstanceLock>> try_acquire(const std::filesystem::path& path);

  // The process id the holder wrote into the file at `path`, when there is one.
  static std::optional<long> holder(const std::filesystem::path& path);

 private:
  explicit InstanceLock(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;
};

// What a launch says when the window holding `path` is out of its reach.
std::string not_reachable_text(const std::filesystem::path& path, std::optional<long> holder);

// Whether the launch's arguments hold an address of `scheme` ("velmora://...").
bool carries_address(std::string_view scheme, int argc, char** argv);

// What a launch with an address says when no window holds `path`, so none
// waits for the address (a sign-in finishes only in the window that began
// it): the data folder it looked at, and where such a window may be. Without
// `cannot_open`, the launch goes on to open a window of its own; with it, the
// reason it could not (the launch then ends with this text).
std::string no_window_text(const std::filesystem::path& path, std::string_view scheme,
                           std::optional<std::string_view> cannot_open);

}  // namespace velmora::app
