/*
 * Keeps one window per data folder with a non-blocking flock, and words the messages for launches
 * that find the lock taken or find no window. try_acquire takes the lock and records the process
 * id; holder reads that id back without locking, for use in not_reachable_text. Nothing here
 * deletes the lock file, so its presence alone does not mean that a window is running.
 */
#include "lib/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "common/os_error.h"
#include "common/paths.h"

namespace velmora::app {

namespace fs = std::filesystem;

// The message functions below get the data folder back by dropping two path levels, so a change in
// depth here must be made there too.
fs::path InstanceLock::default_path() { return common::paths::data_dir() / "velmora" / "window.lock"; }

common::Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const fs::path& path) {
  // Takes the number as a parameter so that errno is read before the formatting can change it.
  auto failure = [&](int error_number) {
    return common::fail(fmt::format("cannot lock {}: {}", path.string(), common::os_error_text(error_number)), "io");
  };
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return failure(ec.value());
  // There is no O_TRUNC, because opening happens before the lock is won and would wipe the
  // holder's id. O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited
  // copy would hold the lock after the window ends. With O_NOFOLLOW, a symbolic link at this path
  // is an error.
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failure(errno);
  // A signal may interrupt the call, so EINTR tries again; EWOULDBLOCK means another holder and is
  // an answer, not an error.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    if (errno != EINTR) return failure(errno);
  }
  // The id is for people and for the message of a later launch; the lock itself is the flock.
  const std::string pid = fmt::format("{}\n", static_cast<long>(::getpid()));
  // Emptying the file first keeps digits of a longer old id from staying behind: "89\n" written
  // over "1234567\n" would leave "89\n4567\n".
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return failure(errno);
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
}

// The id may be that of a process that has already ended, since the file outlives the lock; use it
// for messages, not to decide whether the lock is held. O_NONBLOCK keeps the open from waiting if
// the path is a FIFO.
std::optional<long> InstanceLock::holder(const fs::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  char buf[32];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  // The buffer has no terminating null, so the range is bounded by n; parsing "4321\n" stops at
  // the newline and gives 4321.
  const auto [end, err] = std::from_chars(buf, buf + n, pid);
  if (err != std::errc() || pid <= 0 || end == buf) return std::nullopt;
  return pid;
}

std::string not_reachable_text(const fs::path& path, std::optional<long> holder) {
  const std::string who = holder ? fmt::format("process {}", *holder) : std::string("another process");
  return fmt::format(
      "velmora: a Velmora window ({}) is already running on this data folder ({}), and this launch cannot reach it: "
      "it runs on another display or session bus. Run the command in that window's desktop session (the same "
      "DISPLAY and DBUS_SESSION_BUS_ADDRESS), or close that window first.",
      who, path.parent_path().parent_path().string());
}

bool carries_address(std::string_view scheme, int argc, char** argv) {
  const std::string prefix = fmt::format("{}://", scheme);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(prefix)) return true;
  }
  return false;
}

std::string no_window_text(const fs::path& path, std::string_view scheme, std::optional<std::string_view> cannot_open) {
  const std::string folder = path.parent_path().parent_path().string();
  const std::string what =
      cannot_open ? fmt::format("this launch cannot open one either ({}), so the {}:// address was not used",
                                *cannot_open, scheme)
                  : fmt::format("this launch opens a new window, where no sign-in waits for the {}:// address", scheme);
  return fmt::format(
      "velmora: no Velmora window is running on this data folder ({}); {}. A sign-in finishes only in the window "
      "that began it: run the command in that window's desktop session with its folders (XDG_DATA_HOME). For the "
      "window of scripts/run-with-stand-ins.sh, give the address to the launcher it wrote, "
      "VELMORA_STAND_INS_HOME/velmora (the command its sign-in page shows).",
      folder, what);
}

}  // namespace velmora::app
