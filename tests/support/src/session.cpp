/*
 * Holds a line-based conversation with a child process, without threads. The constructor spawns it
 * with pipes on stdin and stdout and sends stderr to a file or /dev/null. write_line() writes at
 * once; read_line() takes lines out of pending_, which it refills from the pipe. finish() asks the
 * child to end by closing stdin, and the destructor kills a child that has not been reaped.
 */
#include "test_support/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "test_support/process.h"

namespace test_support {

namespace {
using Clock = std::chrono::steady_clock;

// Clamped to 0, since poll() takes a negative timeout as waiting forever.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

Session::Session(const std::vector<std::string>& argv, const Options& options) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return;
  }
  const std::string err_path = options.stderr_to ? options.stderr_to->string() : "/dev/null";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = environment_with(options.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return;
  }
  signal(SIGPIPE, SIG_IGN);
  pid_ = pid;
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

// Kills without grace; a test that wants the child to end by itself calls finish() first.
Session::~Session() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Session::write_line(const std::string& line) {
  if (in_ < 0) return false;
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Buffered lines come first, so one is returned even with a timeout of 0. An empty result can mean
// that the time ran out or that the output ended; text without its newline stays in pending_.
std::optional<std::string> Session::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    const int ready = poll(&fd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void Session::send_signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

// Gives the exit code, or -1 if nothing runs, time is up or a signal ended the child. Lines that
// arrive meanwhile are read and dropped, so read the wanted ones before.
int Session::finish(std::chrono::milliseconds timeout) {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Cleared so that neither the destructor nor send_signal() touches the reaped pid, which the
      // system may give to another process.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() > deadline) return -1;  // the destructor kills it
    // Keep reading so a child blocked on a full pipe can end.
    if (!read_line(std::chrono::milliseconds(10)) && out_ < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace test_support
