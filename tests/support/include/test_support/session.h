#pragma once
// A child process the test talks to line by line while it runs (no shell):
// writes to its standard input, reads its standard output with a deadline.
// Standard error goes to a file (or nowhere), so a chatty child never blocks.
// A child still running when the session ends is killed by its pid.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class Session {
 public:
  struct Options {
    std::vector<std::string> env;                    // extra "NAME=value" entries
    std::optional<std::filesystem::path> stderr_to;  // default: /dev/null
  };

  // Starts `argv`; started() is false when it could not be.
  Session(const std::vector<std::string>& argv, const Options& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `line` and a newline; false when the child no longer reads.
  bool write_line(const std::string& line);
  // The next line of standard output without its newline; nullopt at its end
  // or when none comes within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Sends `signal` to the child (by its pid).
  void send_signal(int signal);
  // Closes standard input and waits for the child to end; its exit status,
  // or -1 when it was killed by a signal or did not end within `timeout`.
  int finish(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace test_support
