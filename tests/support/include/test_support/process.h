#pragma once
// Runs a real child process (no shell) and collects its output, for tests that
// check our files against independent tools (sox, ffprobe, b3sum, sqlcipher ...).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
  int exit_code = -1;  // -1 when it could not be started or was killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdin_text;                            // written to the child's standard input
  std::vector<std::string> env;                      // extra "NAME=value" entries
  std::optional<std::filesystem::path> working_dir;  // defaults to ours
  int timeout_seconds = 120;
};

ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// This process's environment with `extra` "NAME=value" entries replacing or
// adding to it.
std::vector<std::string> environment_with(const std::vector<std::string>& extra);

// True when `program` is found on PATH.
bool have_program(const std::string& program);

// Why a private mount namespace (unshare -m, which needs root; CI runs the
// tests as root) with FUSE in it cannot be had here, or "" when it can: a
// test on such mounts fails with this reason, never passes without them.
std::string no_mount_namespace_reason();

// The peak resident memory of a running process so far, in bytes (VmHWM of
// /proc/PID/status); 0 when it cannot be read.
std::uint64_t peak_memory(int pid);

// The words that start a program (InvokeProcess's launcher: the program's
// path comes last) in a private mount namespace of its own, once a FUSE
// server started there with the words `server` says "mounted" (60 s at
// most; the program does not start otherwise). The server's pid goes to
// `pid_file`, its standard output and error to "{pid_file}.out"; it lives on
// after the program, so the test ends it by that pid.
std::vector<std::string> fuse_launcher(const std::vector<std::string>& server, const std::filesystem::path& pid_file);

// The threads of this process right now (entries of /proc/self/task), so a
// test can wait, with a deadline, for a detached thread to end.
std::size_t thread_count();

// The calling thread's id, and a thread's scheduler state from
// /proc/self/task/TID/stat ('R' running, 'S' sleeping, ...; '?' when gone).
int current_thread_id();
char thread_state(int tid);

}  // namespace test_support
