#pragma once
// The error lines of a child's standard error: from the first line holding
// "Traceback", "Error" or "Exception" on, every line is kept, each followed
// by "\n"; what came before (warnings, progress) is dropped. A script may
// print without end: beyond kErrorTextLimit bytes only the start and the end
// of the kept text stay, with a marker for the bytes cut between them
// (bounded_text.h).

#include <string>
#include <string_view>

#include "tools/script/bounded_text.h"

namespace velmora::app::tools::script {

class ErrorLines {
 public:
  // True for a line that starts the kept part.
  static bool starts_errors(std::string_view line);

  void add(std::string_view line);
  std::string kept() const { return kept_.text(); }

 private:
  BoundedText kept_;
  bool keeping_ = false;
};

}  // namespace velmora::app::tools::script
