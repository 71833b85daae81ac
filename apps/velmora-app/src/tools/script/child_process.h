#pragma once
// Child processes for the tool scripts: started with posix_spawn (never
// through a shell), each argument handed over as one word.
//
// Each child leads a process group of its own, so that it can be ended
// together with whatever it started (kill_group).
//
// A child sees only descriptors 0 to 2: standard input is /dev/null (it can
// never swallow our own input), standard output and standard error are pipes
// or /dev/null. Our pipe ends are close-on-exec, so a child started by
// another thread at the same moment cannot hold them open. Secret settings
// of this process (kWithheldEnvironment) never reach a child's environment.
//
//   ChildLaunch launch{.program = python, .args = {script.string(), "--flag"}};
//   auto child = ChildProcess::start(launch);     // error: the system's text
//   common::UniqueFd out = child->take_stdout();  // read it on a thread of its own
//   auto status = child->wait();
//
// Every started child is waited for: `wait`, or else the destructor.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace velmora::app::tools::script {

// Settings of this process that are secrets: removed from every child's
// environment.
inline constexpr std::array<std::string_view, 3> kWithheldEnvironment = {"VELMORA_MODEL_KEY", "VELMORA_MODEL_KEY_FILE",
                                                                         "VELMORA_KEYCHAIN"};

enum class Output : std::uint8_t { Pipe, Discard };

struct ChildLaunch {
  // Made absolute against the working folder: a bare name is not looked up
  // in PATH (use find_on_path for that).
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name, each one word
  // Variables added to (or replacing those of) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  Output stdout_mode = Output::Pipe;
  Output stderr_mode = Output::Pipe;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit (else by a signal)
  int code = 0;         // the exit status, when exited
  int signal = 0;       // the signal, when not exited

  bool success() const { return exited && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
 public:
  // Starts the child. Fails with the system's error text (an unknown
  // program: "No such file or directory"); nothing is left running then.
  static common::Result<ChildProcess> start(const ChildLaunch& launch);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Waits for a child that has not been waited for.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes (invalid for a discarded stream or once taken).
  common::UniqueFd take_stdout() { return std::move(stdout_); }
  common::UniqueFd take_stderr() { return std::move(stderr_); }

  // Waits for the child to end (an interrupted wait is retried). Fails with
  // the system's error text.
  common::Result<ExitStatus> wait();

  // Waits until the child ends or `until` passes: its status, or none while
  // it still runs then. Fails with the system's error text.
  common::Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point until);

  // Ends the child and every process of its group at once (SIGKILL); `wait`
  // still reaps it.
  void kill_group();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  common::UniqueFd pidfd_;  // readable once the child has ended; none where the system has no pidfd
  common::UniqueFd stdout_;
  common::UniqueFd stderr_;
};

// The environment a child gets: ours without the withheld settings, with
// `extra` added or replacing, as "NAME=value" entries.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra);

}  // namespace velmora::app::tools::script
