#include "platform/disk/fs_watchdog.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace platform::disk {

namespace fs = std::filesystem;

// Shared with the call threads, which may outlive the watchdog.
struct FsWatchdog::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> busy;  // mount keys with a call running
};

FsWatchdog::FsWatchdog(DiskRoots roots) : roots_(std::move(roots)), state_(std::make_shared<State>()) {}

FsWatchdog::~FsWatchdog() = default;

FsWatchdog& FsWatchdog::shared() {
  static FsWatchdog* watchdog = new FsWatchdog();  // never destroyed: late calls may still report to it
  return *watchdog;
}

std::string FsWatchdog::mount_key(const fs::path& path) const {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  auto mounts = read_mount_table(roots_);
  if (!mounts || ec) return "/";
  const MountEntry* mount = mount_for_path(*mounts, absolute.lexically_normal());
  return mount == nullptr ? std::string("/") : mount->mount_point;
}

std::size_t FsWatchdog::outstanding() const {
  std::lock_guard lock(state_->mutex);
  return state_->busy.size();
}

bool FsWatchdog::run_erased(const std::string& key, std::chrono::milliseconds deadline, std::function<void()> job) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::shared_ptr<State> state = state_;
  std::unique_lock lock(state->mutex);
  if (!state->changed.wait_until(lock, until, [&] { return !state->busy.contains(key); })) return false;
  state->busy.insert(key);
  auto finished = std::make_shared<bool>(false);  // guarded by state->mutex
  try {
    std::thread([state, key, finished, job = std::move(job)]() mutable {
      try {
        job();
      } catch (...) {
        // The call's value stays empty: the caller sees no answer.
      }
      std::lock_guard done(state->mutex);
      *finished = true;
      state->busy.erase(key);
      state->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    state->busy.erase(key);
    state->changed.notify_all();
    return false;
  }
  return state->changed.wait_until(lock, until, [&] { return *finished; });
}

}  // namespace platform::disk
