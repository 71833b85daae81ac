#pragma once
// File-system calls on a user's folder under a deadline. A dead network or
// FUSE mount blocks stat and statvfs for ever, so each call runs on a thread
// of its own and the caller stops waiting when its deadline passes; the late
// call keeps its thread until the system answers it.
//
// One call per mount at a time: while a call on a mount is outstanding (late
// ones included), later calls on that mount wait for it until their own
// deadline and then give up without starting, so a hung mount holds at most
// one thread however often it is asked.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/disk/mount_table.h"

namespace platform::disk {

class FsWatchdog {
 public:
  explicit FsWatchdog(DiskRoots roots = {});
  ~FsWatchdog();
  FsWatchdog(const FsWatchdog&) = delete;
  FsWatchdog& operator=(const FsWatchdog&) = delete;

  // The process-wide watchdog over the system's own mount table.
  static FsWatchdog& shared();

  // Runs `call` for a path on the path's mount and waits up to `deadline`.
  // The value of `call`, or none when it did not finish in time (or no thread
  // could be started for it).
  template <class F>
  auto run(const std::filesystem::path& path, std::chrono::milliseconds deadline, F call)
      -> std::optional<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto slot = std::make_shared<std::optional<T>>();
    const bool done =
        run_erased(mount_key(path), deadline, [slot, call = std::move(call)]() mutable { slot->emplace(call()); });
    if (!done) return std::nullopt;
    return std::move(*slot);
  }

  // Which mount a path lies on, by its text alone (the file system is not
  // touched): the longest mount point above it, or "/" when none is known.
  std::string mount_key(const std::filesystem::path& path) const;

  // Calls that are still running (late ones included); for tests.
  std::size_t outstanding() const;

 private:
  bool run_erased(const std::string& key, std::chrono::milliseconds deadline, std::function<void()> job);

  struct State;
  DiskRoots roots_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::disk
