#pragma once
// Cuts a child's output into lines as its bytes arrive. A line ends at "\n"
// (a "\r" before it is dropped); the text after the last "\n" is a last line
// once the stream has ended. A splitter that ends lines at carriage returns
// also ends one at a lone "\r" ("\r\n" stays one line end), for progress bars
// that redraw themselves. Whole lines come out the same however the bytes
// were cut into pieces. LineReader feeds it from a pipe.
//
// A line longer than the splitter's maximum comes out cut to its first
// `max_line` bytes, as soon as that many have come; the rest of it, up to its
// line end, is dropped as it arrives and counted (take_dropped). So a child
// that writes without line ends holds at most the maximum plus one fed piece
// in memory, and each byte is searched for a line end once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::app::tools::script {

// The longest line handed out whole (1 MiB).
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  // Appends bytes as they came.
  void feed(std::string_view bytes);

  // The next whole line; none until more bytes arrive. Once `ended` (nothing
  // more will come) the bytes after the last line end are a last line.
  std::optional<std::string> next(bool ended = false);

  // Everything not handed out yet, bytes as they came (line ends kept).
  std::string take_rest();

  // Drops everything not handed out yet.
  void clear();

  void end_lines_at_carriage_return() { carriage_return_ends_ = true; }

  // Bytes dropped from over-long lines that ended since the last call (their
  // line ends, or the end of the stream, seen); 0 when none.
  std::uint64_t take_dropped() { return std::exchange(dropped_, 0); }

  std::size_t max_line() const { return max_line_; }

 private:
  std::size_t find_line_end(std::string_view bytes) const;
  void skip_over_long(std::string_view& bytes);

  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    // the first byte not handed out
  std::size_t scanned_ = 0;  // the bytes from start_ up to here hold no line end
  bool carriage_return_ends_ = false;
  bool after_carriage_return_ = false;  // the last line ended at a lone "\r"
  bool skipping_ = false;               // inside the rest of an over-long line
  std::uint64_t skipped_ = 0;           // dropped of that line so far
  std::uint64_t dropped_ = 0;           // dropped of over-long lines that ended
};

}  // namespace velmora::app::tools::script
