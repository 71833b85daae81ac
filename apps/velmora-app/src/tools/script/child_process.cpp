/*
 * Starts a child in a process group of its own, with optional pipes on its output and a filtered
 * environment, and later waits for it or kills it. ChildProcess::start gathers what posix_spawn
 * needs and returns an object that owns the pid, a pidfd and the read ends of the pipes. A
 * positive pid_ means the child is still to be reaped; the waiting methods set it to -1 once that
 * is done, and the destructor reaps a child nobody waited for.
 */
#include "tools/script/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace velmora::app::tools::script {

namespace {

namespace fs = std::filesystem;

// Splits a waitpid status: an exit with code 3 gives {true, 3, 0}, a death by SIGKILL gives
// {false, 0, 9}.
ExitStatus exit_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{.exited = true, .code = WEXITSTATUS(status), .signal = 0};
  return ExitStatus{.exited = false, .code = 0, .signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// An entry without "=" counts as a name as a whole, since find then returns npos.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// posix_spawn_file_actions_t and posix_spawnattr_t, destroyed on every road.
struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  // True only once both objects are initialised, so the destructor does not destroy one that never
  // was.
  bool ready = false;
  SpawnActions() {
    ready = posix_spawn_file_actions_init(&actions) == 0;
    if (ready && posix_spawnattr_init(&attributes) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      ready = false;
    }
  }
  ~SpawnActions() {
    if (!ready) return;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

struct Pipe {
  common::UniqueFd read;
  common::UniqueFd write;
};

common::Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec is set as the pipe is made, leaving no moment in which a child started by
  // another thread could inherit an end. A stray copy of a write end would keep the reader from
  // seeing the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::fail(std::strerror(errno), "io");
  return Pipe{common::UniqueFd(fds[0]), common::UniqueFd(fds[1])};
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = name_of(entry);
    const bool withheld =
        std::find(kWithheldEnvironment.begin(), kWithheldEnvironment.end(), name) != kWithheldEnvironment.end();
    // An inherited "A=1" is dropped when `extra` sets A to "2", so the child finds only "A=2"
    // instead of two entries for one name.
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == name; });
    if (!withheld && !replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) {
    // Withheld names win over `extra` as well: a caller cannot pass them on this way.
    const bool withheld =
        std::find(kWithheldEnvironment.begin(), kWithheldEnvironment.end(), name) != kWithheldEnvironment.end();
    if (!withheld) out.push_back(name + "=" + value);
  }
  return out;
}

common::Result<ChildProcess> ChildProcess::start(const ChildLaunch& launch) {
  std::error_code ec;
  // posix_spawn does not search PATH, so a bare "python" means that file in the current directory.
  const fs::path program = fs::absolute(launch.program, ec);
  if (ec) return common::fail(ec.message(), "io");

  SpawnActions spawn;
  if (!spawn.ready) return common::fail(std::strerror(ENOMEM), "io");
  std::optional<Pipe> out;
  std::optional<Pipe> err;
  if (launch.stdout_mode == Output::Pipe) {
    auto p = make_pipe();
    if (!p) return common::fail(p.error());
    out.emplace(std::move(*p));
  }
  if (launch.stderr_mode == Output::Pipe) {
    auto p = make_pipe();
    if (!p) return common::fail(p.error());
    err.emplace(std::move(*p));
  }

  // In the child: 0 from /dev/null, 1 and 2 onto the pipes' write ends (dup2
  // clears close-on-exec on the copy), then every descriptor from 3 on closed.
  auto* a = &spawn.actions;
  int rc = posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = out ? posix_spawn_file_actions_adddup2(a, out->write.get(), 1)
             : posix_spawn_file_actions_addopen(a, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = err ? posix_spawn_file_actions_adddup2(a, err->write.get(), 2)
             : posix_spawn_file_actions_addopen(a, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added, so this one must come last: earlier it would
  // close the pipe ends before dup2 has copied them.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(a, 3);
  // A group of its own (led by the child), to be ended as one.
  if (rc == 0) rc = posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid the group id, which is why kill_group can use pid_ for the
  // group.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&spawn.attributes, 0);
  if (rc != 0) return common::fail(std::strerror(rc), "io");

  const std::string program_text = program.string();
  std::vector<std::string> words;
  words.reserve(launch.args.size() + 1);
  words.push_back(program_text);
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, so the list must be complete by now: growing it could
  // move them. The same holds for envp and env_words.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  auto env_words = child_environment(launch.env);
  std::vector<char*> envp;
  for (auto& e : env_words) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildProcess child;
  rc = posix_spawn(&child.pid_, program_text.c_str(), a, &spawn.attributes, argv.data(), envp.data());
  if (rc != 0) {
    child.pid_ = -1;
    return common::fail(std::strerror(rc), "io");
  }
  // The child is not reaped yet, so its pid cannot have passed to another process. If the call
  // fails, wait_until falls back to asking at intervals.
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0)));
  // Our copies of the write ends go, so that the readers see the end of the
  // stream once the child (and only the child) has closed them.
  if (out) child.stdout_ = std::move(out->read);
  if (err) child.stderr_ = std::move(err->read);
  return child;
}

// The source's pid_ becomes -1, so that only one object reaps the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) (void)wait();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Our pipe ends first: a child blocked writing to a pipe nobody reads gets
  // an error instead, and can end.
  stdout_.reset();
  stderr_.reset();
  // Waits without killing, so destruction blocks until the child ends; call kill_group first to
  // cut that short.
  if (pid_ > 0) (void)wait();
}

// Blocks until the child ends and reaps it. That works once: a later call fails with ECHILD,
// because pid_ is then -1. An interrupted waitpid is simply repeated.
common::Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return common::fail(std::strerror(ECHILD), "io");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      const int err = errno;
      pid_ = -1;  // nothing more can be reaped
      return common::fail(std::strerror(err), "io");
    }
  }
  pid_ = -1;
  pidfd_.reset();
  return exit_status(status);
}

// An empty optional means that the deadline passed with the child still running; the object stays
// usable, so the caller can wait again or call kill_group.
common::Result<std::optional<ExitStatus>> ChildProcess::wait_until(std::chrono::steady_clock::time_point until) {
  if (pid_ <= 0) return common::fail(std::strerror(ECHILD), "io");
  if (!pidfd_) {
    // No pidfd here: asked again at short intervals.
    for (;;) {
      int status = 0;
      // With WNOHANG the result is 0 while the child runs, which leads on to the deadline test
      // below.
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        const int err = errno;
        pid_ = -1;
        return common::fail(std::strerror(err), "io");
      }
      if (got == pid_) {
        pid_ = -1;
        return std::optional<ExitStatus>(exit_status(status));
      }
      if (std::chrono::steady_clock::now() >= until) return std::optional<ExitStatus>();
      ::poll(nullptr, 0, 20);
    }
  }
  for (;;) {
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning with a timeout of 0. The
    // clamp keeps the value within poll's int: a deadline already past still checks once, a
    // distant one is waited for in slices of 60 seconds.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
    if (n < 0 && errno != EINTR) return common::fail(std::strerror(errno), "io");
    if (n > 0) break;
    if (n == 0 && std::chrono::steady_clock::now() >= until) return std::optional<ExitStatus>();
  }
  // A pidfd turns readable when its process ends, so this wait returns without blocking for long.
  auto status = wait();
  if (!status) return common::fail(status.error());
  return std::optional<ExitStatus>(*status);
}

void ChildProcess::kill_group() {
  // A negative pid addresses the whole group. The test is needed because a reaped child leaves -1
  // here, and kill would then aim at process 1. The signal alone reaps nothing, so a wait must
  // still follow.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

}  // namespace velmora::app::tools::script
