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
//
// The mount of a call is the one its path really reaches: the path is walked
// part by part first, links followed, each look-up on the mount it lands on
// and under the same deadline, so a link into a dead mount holds that mount,
// not the one the link lies on.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.h"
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

  // Runs `call` for a path on the mount the path reaches and waits up to
  // `deadline`, the walk to that mount included. The value of `call`, or none
  // when it did not finish in time (or no thread could be started for it).
  template <class F>
  auto run(const std::filesystem::path& path, std::chrono::milliseconds deadline, F call)
      -> std::optional<std::invoke_result_t<F>> {
    const auto until = std::chrono::steady_clock::now() + deadline;
    auto key = resolved_key(path, until);
    if (!key) return std::nullopt;
    return run_keyed(*key, until, std::move(call));
  }

  // The path as the system resolves it (absolute, links followed, "." and
  // ".." gone), within `deadline`. None when the deadline passed; an error
  // with the system's text ("No such file or directory (os error 2)") when a
  // part is missing, is not a folder or cannot be read.
  std::optional<common::Result<std::filesystem::path>> real_path(const std::filesystem::path& path,
                                                                 std::chrono::milliseconds deadline);

  // Which mount a path lies on, by its text alone (the file system is not
  // touched): the longest mount point above it, or "/" when none is known.
  std::string mount_key(const std::filesystem::path& path) const;

  // Calls that are still running (late ones included); for tests.
  std::size_t outstanding() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Walk;

  template <class F>
  auto run_keyed(const std::string& key, Clock::time_point until, F call) -> std::optional<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto slot = std::make_shared<std::optional<T>>();
    const bool done = run_erased(key, until, [slot, call = std::move(call)]() mutable { slot->emplace(call()); });
    if (!done) return std::nullopt;
    return std::move(*slot);
  }

  // Walks the path to where it really leads; none when `until` passed first.
  std::optional<Walk> walk(const std::filesystem::path& path, Clock::time_point until);
  // The mount of the walked path; none when `until` passed first.
  std::optional<std::string> resolved_key(const std::filesystem::path& path, Clock::time_point until);
  bool run_erased(const std::string& key, Clock::time_point until, std::function<void()> job);

  struct State;
  DiskRoots roots_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::disk
