#pragma once
// One lock per destination file in this process. Every road that writes a
// file through a part file beside it (the download manager's fetch, the
// direct model download) holds the destination's lock while it reads, writes
// or renames that part file, so two roads never interleave their bytes.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace common {

class DestinationLock {
 public:
  // Waits for the lock of `destination` (the final file; made absolute and
  // normal, so two spellings of one path share a lock).
  static DestinationLock acquire(const std::filesystem::path& destination);

  // As acquire, but gives up (nullopt) once `cancel` is raised while waiting;
  // `cancel` is looked at every `poll`.
  static std::optional<DestinationLock> acquire(const std::filesystem::path& destination,
                                                const std::atomic<bool>& cancel,
                                                std::chrono::milliseconds poll = std::chrono::milliseconds(20));

  // As above with `cancel` when there is one; without, waits until the lock is free.
  static std::optional<DestinationLock> acquire(const std::filesystem::path& destination,
                                                const std::atomic<bool>* cancel);

  // The lock when it is free now, else nullopt (never waits).
  static std::optional<DestinationLock> try_acquire(const std::filesystem::path& destination);

 private:
  explicit DestinationLock(std::shared_ptr<std::timed_mutex> mutex);
  std::shared_ptr<std::timed_mutex> mutex_;  // keeps the entry alive while held
  std::unique_lock<std::timed_mutex> lock_;
};

}  // namespace common
