/*
 * Finds the Python interpreter below an environment directory and tests whether it really runs.
 * The probe needs the path to exist, starts the interpreter on a one-line script and waits for it
 * to end; only exit code 0 counts as success.
 */
#include "ovri/models/proteus_env.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace ovri::models {

std::filesystem::path proteus_python_path(const std::filesystem::path& env_dir) {
  return env_dir / ".proteus-deps" / "bin" / "python";
}

bool probe_proteus_env(const std::filesystem::path& env_dir) {
  const auto python = proteus_python_path(env_dir);
  struct stat st {};
  if (::stat(python.c_str(), &st) != 0) return false;

  // The output is not examined, so it goes straight to /dev/null (no pipe can
  // fill up and stall the child); standard input is empty.
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::string program = python.string();
  std::string flag = "-c";
  std::string code = "import sys; print(sys.version)";
  char* argv[] = {program.data(), flag.data(), code.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, and it takes the path as given,
  // without a PATH search.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;

  int status = 0;
  // A signal handler can interrupt the wait while the child is still running, so EINTR repeats it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child killed by a signal has no exit code, so WIFEXITED must be tested first.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ovri::models
