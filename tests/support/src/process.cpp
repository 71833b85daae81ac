/*
 * Runs programs for tests and asks the system about processes and threads. run() spawns a child
 * and serves its three pipes from one poll loop until both outputs close or time runs out, then
 * reaps it. environment_with() builds the environment it hands over, and
 * no_mount_namespace_reason() uses run() and have_program() to tell whether the command from
 * fuse_launcher() can work here. The thread and memory helpers mostly read /proc.
 */
#include "test_support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace test_support {

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  // Extra entries replace inherited ones of the same name (getenv finds the first).
  std::vector<std::string> env;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (const auto& x : extra) overridden = overridden || name_of(x) == name_of(entry);
    if (!overridden) env.push_back(std::move(entry));
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

// A spawn failure leaves its message in err and the exit code as ProcessResult starts it. A child
// ended by a signal, also by the kill at the time limit, gives -1.
ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  ProcessResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store = environment_with(options.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = std::strerror(rc);
    return result;
  }

  // Feed stdin and drain both outputs together so no pipe fills up.
  size_t written = 0;
  const std::string& input = options.stdin_text;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write could stall on a full pipe while the child itself waits for its output to
    // be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // A child that stops reading early must make write() fail, not end the test process by SIGPIPE.
  // The setting stays on for the whole process.
  signal(SIGPIPE, SIG_IGN);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Recomputed on each pass, so steady output cannot stretch the time limit.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, n, left) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing once all is written gives the child its end-of-file; an error ends the feeding
        // too.
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_pipe[0];
      if (r <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool have_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string p(path);
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

int current_thread_id() { return static_cast<int>(::gettid()); }

char thread_state(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // "tid (name) S ...": the name may hold blanks and parentheses, so look after the last ')'.
  auto close = text.rfind(')');
  // In "7 (a) b) S 1" the last ')' is followed by a blank, so the state letter S stands two places
  // on. A thread that has ended leaves no file to open and gives '?'.
  if (close == std::string::npos || close + 2 >= text.size()) return '?';
  return text[close + 2];
}

std::uint64_t peak_memory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmHWM:")) continue;
    std::istringstream fields(line.substr(6));
    std::uint64_t kib = 0;
    fields >> kib;
    // A line of "VmHWM: 2048 kB" gives 2048 * 1024 = 2097152 bytes.
    return kib * 1024;
  }
  return 0;
}

std::string no_mount_namespace_reason() {
  if (::geteuid() != 0) return "mounting in a private namespace needs root (CI runs the tests as root)";
  if (!have_program("unshare")) return "unshare is not installed";
  auto r = run({"unshare", "-m", "--propagation", "private", "true"});
  if (r.exit_code != 0) return "unshare -m is refused here: " + r.err;
  if (!std::filesystem::exists("/dev/fuse")) return "no /dev/fuse here";
  return "";
}

// Returns a command prefix to which the caller adds the program's path as the last word, as
// InvokeProcess does with its launcher. The script starts the server in the background, writes its
// pid and waits up to 1200 * 0.05 = 60 seconds for the word mounted in its output, else exits with
// 97. The final exec keeps the process, so the program inherits stdin and the output pipes, and
// its exit status is the one the caller sees.
std::vector<std::string> fuse_launcher(const std::vector<std::string>& server, const std::filesystem::path& pid_file) {
  // $1 the pid file, then the server's words, then the program's path.
  static constexpr const char* kMountThenRun = R"SH(
pid=$1
shift
eval "program=\${$#}"
n=$#
i=0
for word in "$@"; do
  i=$((i + 1))
  [ "$i" -lt "$n" ] && set -- "$@" "$word"
done
shift "$n"
"$@" < /dev/null > "$pid.out" 2>&1 &
echo $! > "$pid"
i=0
until grep -q mounted "$pid.out"; do
  i=$((i + 1))
  [ "$i" -gt 1200 ] && exit 97
  sleep 0.05
done
exec "$program"
)SH";
  // sh takes the word after the script as $0, so the pid file becomes $1. With the words a b P
  // after it, the script's loop builds a b P a b, and shift 3 leaves a b, the server's command
  // without the program.
  std::vector<std::string> words = {"unshare",     "-m", "--propagation",  "private", "sh", "-c",
                                    kMountThenRun, "sh", pid_file.string()};
  words.insert(words.end(), server.begin(), server.end());
  return words;
}

}  // namespace test_support
