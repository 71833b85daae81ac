#pragma once
// A running build/bin/velmora-invoke that a test talks to line by line: send
// requests while earlier ones still run, wait (with a deadline) for a reply
// or an event, then close its input and collect the rest. Every application
// folder lies below a temporary root, as with invoke_program.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace test_support {

class InvokeProcess {
 public:
  // HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR and XDG_CONFIG_HOME
  // point below `root`; `env` adds "NAME=value" entries (they win over ours
  // and the inherited ones) and bare "NAME" entries (that variable is left out).
  // `launcher`, when given, runs the program: its words come first and the
  // program's path is their last (as `unshare -m ... sh -c SCRIPT sh ARGS... PROGRAM`).
  InvokeProcess(const std::filesystem::path& root, const std::vector<std::string>& env = {},
                const std::optional<std::filesystem::path>& working_dir = std::nullopt,
                const std::vector<std::string>& launcher = {});
  ~InvokeProcess();  // closes the input and ends the program (killed after 30 s)
  InvokeProcess(const InvokeProcess&) = delete;
  InvokeProcess& operator=(const InvokeProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The program's process id (for its /proc entry while it runs).
  int pid() const { return pid_; }

  // Writes one request line.
  void send(const common::Json& request);
  // {"cmd": name, "args": args} with an "id" when `id` is not empty.
  void call(const std::string& name, const common::Json& args, const std::string& id = {});

  // The first line from line `from` on (counted from 0) that satisfies
  // `match`, waiting up to `deadline` for it; none when it did not come in time.
  std::optional<common::Json> wait_for(const std::function<bool(const common::Json&)>& match,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(120),
                                       std::size_t from = 0);
  // The reply carrying this id.
  std::optional<common::Json> reply_to(const std::string& id,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(120));

  // Closes the input, waits for the end (up to `deadline`) and answers the exit code.
  int finish(std::chrono::milliseconds deadline = std::chrono::seconds(120));

  std::vector<common::Json> lines() const;  // replies and events so far, in order
  std::string log() const;                  // standard error so far

 private:
  void read_lines(int fd);
  void read_log(int fd);

  int pid_ = -1;
  int in_fd_ = -1;
  int exit_code_ = -1;
  bool ended_ = false;
  std::thread out_thread_, err_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<common::Json> lines_;
  std::string log_;
  bool out_closed_ = false;
};

}  // namespace test_support
