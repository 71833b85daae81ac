#include "platform/disk/fs_watchdog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "common/os_error.h"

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

namespace {

// As many links as the system follows in one path before it gives ELOOP.
constexpr int kMaxLinks = 40;

using Mounts = std::shared_ptr<const std::vector<MountEntry>>;

std::string key_in(const std::vector<MountEntry>& mounts, const fs::path& path) {
  const MountEntry* mount = mount_for_path(mounts, path.lexically_normal());
  return mount == nullptr ? std::string("/") : mount->mount_point;
}

}  // namespace

// A path part way through its resolution.
struct FsWatchdog::Walk {
  fs::path real = "/";           // resolved so far: absolute, no links in it
  std::deque<std::string> rest;  // the parts still to walk, in order
  int links = 0;                 // links followed so far
  int error = 0;                 // the errno of the part that stopped the walk

  bool done() const { return error != 0 || rest.empty(); }
  fs::path whole() const {
    fs::path out = real;
    for (const auto& part : rest) out /= part;
    return out;
  }
  void push_front(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) {
      parts.push_back(part.empty() ? std::string(".") : part.native());  // "dir/" as "dir/.": a folder
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
  }
  // Walks on while the parts lie on the mount `key`; stops at the first part
  // on another mount, at the end, or at a part the system refuses.
  void steps_on(const std::vector<MountEntry>& mounts, const std::string& key) {
    while (!rest.empty()) {
      const std::string part = rest.front();
      if (part == ".") {
        rest.pop_front();
        continue;
      }
      if (part == "..") {
        real = real.parent_path();  // no links in `real`: its parent is the real one
        rest.pop_front();
        continue;
      }
      const fs::path next = real / part;
      if (key_in(mounts, next) != key) return;
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        error = errno;
        return;
      }
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) {
          error = ELOOP;
          return;
        }
        std::error_code ec;
        const fs::path to = fs::read_symlink(next, ec);
        if (ec) {
          error = ec.value();
          return;
        }
        rest.pop_front();
        if (to.is_absolute()) real = "/";
        push_front(to);
        continue;
      }
      rest.pop_front();
      if (!rest.empty() && !S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
        return;
      }
      real = next;
    }
  }
};

std::optional<FsWatchdog::Walk> FsWatchdog::walk(const fs::path& path, Clock::time_point until) {
  Walk w;
  if (path.empty()) {
    w.error = ENOENT;
    return w;
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    w.error = ec.value();
    return w;
  }
  w.push_front(absolute);
  auto table = read_mount_table(roots_);
  const Mounts mounts =
      std::make_shared<const std::vector<MountEntry>>(table ? std::move(*table) : std::vector<MountEntry>{});
  // Each stretch of the path runs on the mount it lies on: a look-up that hangs
  // holds that mount only.
  while (!w.done()) {
    const std::string key = key_in(*mounts, w.real / w.rest.front());
    auto next = run_keyed(key, until, [w, mounts, key]() mutable {
      w.steps_on(*mounts, key);
      return w;
    });
    if (!next) return std::nullopt;
    w = std::move(*next);
  }
  return w;
}

std::optional<std::string> FsWatchdog::resolved_key(const fs::path& path, Clock::time_point until) {
  auto w = walk(path, until);
  if (!w) return std::nullopt;
  // A path that does not resolve to the end: the rest of it would be made, or
  // refused, on the mount of the part that was reached.
  return mount_key(w->whole());
}

std::optional<common::Result<fs::path>> FsWatchdog::real_path(const fs::path& path,
                                                              std::chrono::milliseconds deadline) {
  auto w = walk(path, Clock::now() + deadline);
  if (!w) return std::nullopt;
  if (w->error != 0) return common::Result<fs::path>(common::fail(common::os_error_text(w->error), "io"));
  return common::Result<fs::path>(w->real);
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

bool FsWatchdog::run_erased(const std::string& key, Clock::time_point until, std::function<void()> job) {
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
