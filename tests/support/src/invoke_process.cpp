/*
 * Runs the program as a child that stays up while a test talks to it over pipes. The constructor
 * spawns it and starts two threads: one parses standard output into lines_, the other gathers
 * standard error in log_. Both share mutex_ with the caller, and new lines or the end of output
 * wake waiters through changed_. A test sends requests, waits for matching lines and calls
 * finish(), which closes stdin, waits for the exit and joins the threads.
 */
#include "test_support/invoke_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_support/temp_dir.h"

extern char** environ;

namespace test_support {

namespace {

// Builds the child's whole environment: inherited entries whose names we do not set, then ours and
// the caller's. An inherited XDG_DOCUMENTS_DIR is dropped, though extra can still set it.
std::vector<std::string> child_environment(const std::filesystem::path& root, const std::vector<std::string>& extra) {
  std::vector<std::string> ours = {"HOME=" + (root / "home").string(),
                                   "XDG_DATA_HOME=" + (root / "data").string(),
                                   "XDG_STATE_HOME=" + (root / "state").string(),
                                   "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                   "XDG_CONFIG_HOME=" + (root / "config").string(),
                                   "NO_COLOR=1"};
  ours.insert(ours.end(), extra.begin(), extra.end());
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (name_of(entry) == "XDG_DOCUMENTS_DIR") continue;
    bool replaced = false;
    for (const auto& o : ours) replaced = replaced || name_of(o) == name_of(entry);
    if (!replaced) env.push_back(entry);
  }
  // Later entries of the same name win over earlier ones of ours; a bare
  // name leaves the variable out.
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // With a bare NO_COLOR in extra, our NO_COLOR=1 is skipped because a later entry shares its
    // name, and the bare one for lack of '='. An inherited one was dropped above, so the child has
    // none.
    bool later = false;
    for (std::size_t j = i + 1; j < ours.size(); ++j) later = later || name_of(ours[j]) == name_of(ours[i]);
    if (!later && ours[i].find('=') != std::string::npos) env.push_back(ours[i]);
  }
  return env;
}

}  // namespace

InvokeProcess::InvokeProcess(const std::filesystem::path& root, const std::vector<std::string>& env,
                             const std::optional<std::filesystem::path>& working_dir,
                             const std::vector<std::string>& launcher) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the child from inheriting the raw pipe ends; the dup2 copies below lose the
  // flag and survive exec. Otherwise the child would hold the write end of its own stdin and never
  // see it end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (working_dir) posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
  std::vector<std::string> words = launcher;
  words.push_back((binary_dir() / "bin" / "velmora-invoke").string());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string& program = words.front();
  auto env_store = child_environment(root, env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent must drop its copies of the child's ends: while it held a write end, the readers
  // would never reach end-of-file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return;
  }
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = pid;
  in_fd_ = in_pipe[1];
  out_thread_ = std::thread([this, fd = out_pipe[0]] { read_lines(fd); });
  err_thread_ = std::thread([this, fd = err_pipe[0]] { read_log(fd); });
}

InvokeProcess::~InvokeProcess() {
  // A result of -2 means that the child outlived the 30 seconds. Killing it closes its pipe ends,
  // which the readers need to stop before they can be joined.
  if (pid_ > 0 && !ended_ && finish(std::chrono::seconds(30)) == -2) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void InvokeProcess::read_lines(int fd) {
  std::string pending;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    // A chunk can hold several lines or part of one. With one whole line and half of the next, the
    // first is stored and the half stays in pending for the next read.
    while ((end = pending.find('\n')) != std::string::npos) {
      auto line = common::Json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  ::close(fd);
  // The flag ends a wait_for() that would otherwise sit out its deadline for a line that cannot
  // come.
  std::lock_guard lock(mutex_);
  out_closed_ = true;
  changed_.notify_all();
}

void InvokeProcess::read_log(int fd) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    log_.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void InvokeProcess::send(const common::Json& request) {
  if (in_fd_ < 0) return;
  const std::string text = request.dump() + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void InvokeProcess::call(const std::string& name, const common::Json& args, const std::string& id) {
  common::Json request = {{"cmd", name}, {"args", args}};
  if (!id.empty()) request["id"] = id;
  send(request);
}

// Returns a copy of the first match at index from or later. Lines already stored count, so a reply
// that came before the call is not missed. match runs with mutex_ held, so it must not call
// lines() or log().
std::optional<common::Json> InvokeProcess::wait_for(const std::function<bool(const common::Json&)>& match,
                                                    std::chrono::milliseconds deadline, std::size_t from) {
  std::unique_lock lock(mutex_);
  std::optional<common::Json> found;
  changed_.wait_for(lock, deadline, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (match(lines_[i])) {
        found = lines_[i];
        return true;
      }
    }
    return out_closed_;
  });
  return found;
}

// Lines with an event key are passed over even when their id fits, so an event is not taken for
// the reply.
std::optional<common::Json> InvokeProcess::reply_to(const std::string& id, std::chrono::milliseconds deadline) {
  return wait_for(
      [&id](const common::Json& line) {
        return line.is_object() && line.contains("id") && line["id"] == id && !line.contains("event");
      },
      deadline);
}

// Gives the exit code, -2 if the child is still running at the deadline, or -1 if it never
// started, waitpid() failed or it did not exit normally. After -2 it may be called again, but
// stdin is closed by then. Once the child is reaped, the stored code is returned.
int InvokeProcess::finish(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  if (ended_) return exit_code_;
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= until) return -2;  // still running
    // waitpid() has no timeout, so the loop polls it; new output cuts the pause of 20 ms short.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  ended_ = true;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  return exit_code_;
}

std::vector<common::Json> InvokeProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string InvokeProcess::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace test_support
