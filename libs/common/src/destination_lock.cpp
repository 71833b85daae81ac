/*
 * Lets one holder at a time work on a destination path within this process. A guarded table gives
 * out one shared timed mutex per path; the acquiring calls lock it first and then hand it to a
 * DestinationLock, which keeps it alive and held.
 */
#include "common/destination_lock.h"

#include <map>
#include <string>
#include <system_error>

namespace common {

namespace {

// The mutex of a destination; entries live as long as the process (one per
// file ever downloaded, a handful).
std::shared_ptr<std::timed_mutex> mutex_for(const std::filesystem::path& destination) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::timed_mutex>> mutexes;
  std::error_code ec;
  // Absolute and lexically normal, "a/../f" and "f" share one mutex; only the text is compared,
  // links are not resolved.
  std::filesystem::path key = std::filesystem::absolute(destination, ec);
  if (ec) key = destination;
  std::lock_guard lock(guard);
  auto& slot = mutexes[key.lexically_normal().string()];
  if (!slot) slot = std::make_shared<std::timed_mutex>();
  return slot;
}

}  // namespace

// The calling thread must already hold the mutex: adopt_lock takes that lock over without locking
// again.
DestinationLock::DestinationLock(std::shared_ptr<std::timed_mutex> mutex)
    : mutex_(std::move(mutex)), lock_(*mutex_, std::adopt_lock) {}

DestinationLock DestinationLock::acquire(const std::filesystem::path& destination) {
  auto mutex = mutex_for(destination);
  mutex->lock();
  return DestinationLock(std::move(mutex));
}

std::optional<DestinationLock> DestinationLock::acquire(const std::filesystem::path& destination,
                                                        const std::atomic<bool>& cancel,
                                                        std::chrono::milliseconds poll) {
  auto mutex = mutex_for(destination);
  while (!mutex->try_lock_for(poll)) {
    if (cancel.load()) return std::nullopt;
  }
  // A cancel raised during the wait wins over a lock just gained; no guard owns the mutex yet, so
  // it is unlocked by hand.
  if (cancel.load()) {
    mutex->unlock();
    return std::nullopt;
  }
  return DestinationLock(std::move(mutex));
}

std::optional<DestinationLock> DestinationLock::acquire(const std::filesystem::path& destination,
                                                        const std::atomic<bool>* cancel) {
  if (cancel != nullptr) return acquire(destination, *cancel);
  return acquire(destination);
}

std::optional<DestinationLock> DestinationLock::try_acquire(const std::filesystem::path& destination) {
  auto mutex = mutex_for(destination);
  if (!mutex->try_lock()) return std::nullopt;
  return DestinationLock(std::move(mutex));
}

}  // namespace common
