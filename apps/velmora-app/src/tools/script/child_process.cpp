#include "tools/script/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace velmora::app::tools::script {

namespace {

namespace fs = std::filesystem;

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// posix_spawn_file_actions_t and posix_spawnattr_t, destroyed on every road.
struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  bool ready = false;
  SpawnActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
  ~SpawnActions() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
};

struct Pipe {
  Fd read;
  Fd write;
};

common::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::fail(std::strerror(errno), "io");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = name_of(entry);
    const bool withheld =
        std::find(kWithheldEnvironment.begin(), kWithheldEnvironment.end(), name) != kWithheldEnvironment.end();
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == name; });
    if (!withheld && !replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) {
    const bool withheld =
        std::find(kWithheldEnvironment.begin(), kWithheldEnvironment.end(), name) != kWithheldEnvironment.end();
    if (!withheld) out.push_back(name + "=" + value);
  }
  return out;
}

common::Result<ChildProcess> ChildProcess::start(const ChildLaunch& launch) {
  std::error_code ec;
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
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(a, 3);
  if (rc != 0) return common::fail(std::strerror(rc), "io");

  const std::string program_text = program.string();
  std::vector<std::string> words;
  words.reserve(launch.args.size() + 1);
  words.push_back(program_text);
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  auto env_words = child_environment(launch.env);
  std::vector<char*> envp;
  for (auto& e : env_words) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildProcess child;
  rc = posix_spawn(&child.pid_, program_text.c_str(), a, nullptr, argv.data(), envp.data());
  if (rc != 0) {
    child.pid_ = -1;
    return common::fail(std::strerror(rc), "io");
  }
  // Our copies of the write ends go, so that the readers see the end of the
  // stream once the child (and only the child) has closed them.
  if (out) child.stdout_ = std::move(out->read);
  if (err) child.stderr_ = std::move(err->read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) (void)wait();
    pid_ = std::exchange(other.pid_, -1);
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
  if (pid_ > 0) (void)wait();
}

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
  if (WIFEXITED(status)) return ExitStatus{.exited = true, .code = WEXITSTATUS(status), .signal = 0};
  return ExitStatus{.exited = false, .code = 0, .signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace velmora::app::tools::script
