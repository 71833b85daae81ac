#pragma once
// Cuts a child's output into lines as its bytes arrive. A line ends at "\n"
// (a "\r" before it is dropped); the text after the last "\n" is a last line
// once the stream has ended. A splitter that ends lines at carriage returns
// also ends one at a lone "\r" ("\r\n" stays one line end), for progress bars
// that redraw themselves. Whole lines come out the same however the bytes
// were cut into pieces. LineReader feeds it from a pipe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::app::tools::script {

class LineSplitter {
 public:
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

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // the first byte not handed out
  bool carriage_return_ends_ = false;
  bool after_carriage_return_ = false;  // the last line ended at a lone "\r"
};

}  // namespace velmora::app::tools::script
