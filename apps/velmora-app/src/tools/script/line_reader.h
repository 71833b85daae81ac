#pragma once
// Lines of a child's output stream, cut by LineSplitter (line_splitter.h): a
// line ends at "\n" (a "\r" before it is dropped); the text after the last
// "\n" is a last line. A line longer than the maximum comes out cut to its
// first `max_line` bytes, the rest is read and dropped, and a warning with
// the dropped byte count is logged (target "velmora_lib::tools::script").
// Reading ends at the end of the stream or at the first read error.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "tools/script/bounded_text.h"
#include "tools/script/line_splitter.h"

namespace velmora::app::tools::script {

// When a child last wrote anything on the streams read: one per run, shared
// by its readers (which tick it) and the runner (which watches it).
class OutputClock {
 public:
  OutputClock() { tick(); }
  void tick() { last_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  std::chrono::steady_clock::time_point last() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_.load()));
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> last_{0};
};

class LineReader {
 public:
  explicit LineReader(common::UniqueFd fd, std::size_t max_line = kMaxLineBytes)
      : fd_(std::move(fd)), lines_(max_line) {}

  // Everything not read yet, bytes as they came (line ends kept), up to the
  // end of the stream: whole when it fits `limit`, else its start and its end
  // around a marker (bounded_text.h). The stream is read to its end.
  std::string rest(std::size_t limit = kErrorTextLimit);

  // The next line as bytes (not checked for UTF-8); none at the end.
  std::optional<std::string> next();

  // Reads and drops everything left, so that a writer never blocks on us.
  void drain();

  // Every read that brings bytes ticks `clock` from now on.
  void watch_with(std::shared_ptr<OutputClock> clock) { clock_ = std::move(clock); }

  // From now on a lone "\r" also ends a line ("\r\n" stays one line end):
  // for progress bars that redraw themselves with carriage returns.
  void end_lines_at_carriage_return() { lines_.end_lines_at_carriage_return(); }

 private:
  std::string_view read_chunk();  // empty at the end of the stream or on an error
  bool fill();                    // false at the end of the stream or on an error
  void report_dropped();
  common::UniqueFd fd_;
  LineSplitter lines_;
  std::string chunk_;
  bool ended_ = false;
  std::shared_ptr<OutputClock> clock_;
};

}  // namespace velmora::app::tools::script
