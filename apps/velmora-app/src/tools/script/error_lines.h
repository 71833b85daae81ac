#pragma once
// The error lines of a child's standard error: from the first line holding
// "Traceback", "Error" or "Exception" on, every line is kept, each followed
// by "\n"; what came before (warnings, progress) is dropped.

#include <string>
#include <string_view>

namespace velmora::app::tools::script {

class ErrorLines {
 public:
  // True for a line that starts the kept part.
  static bool starts_errors(std::string_view line);

  void add(std::string_view line);
  const std::string& kept() const { return kept_; }

 private:
  std::string kept_;
  bool keeping_ = false;
};

}  // namespace velmora::app::tools::script
