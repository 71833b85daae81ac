#pragma once
// Lines of a child's output stream: a line ends at "\n" (a "\r" before it is
// dropped); the text after the last "\n" is a last line. Reading ends at the
// end of the stream or at the first read error.

#include <optional>
#include <string>

#include "tools/script/child_process.h"

namespace velmora::app::tools::script {

class LineReader {
 public:
  explicit LineReader(Fd fd) : fd_(std::move(fd)) {}

  // The next line as bytes (not checked for UTF-8); none at the end.
  std::optional<std::string> next();

  // Reads and drops everything left, so that a writer never blocks on us.
  void drain();

 private:
  bool fill();  // false at the end of the stream or on an error
  Fd fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

}  // namespace velmora::app::tools::script
