#pragma once
// The log lines a piece of code writes before any pipeline is installed (they
// go to standard error), without their colour codes.

#include <string>

namespace test_support {

class CapturedLog {
 public:
  CapturedLog();   // starts capturing standard error
  ~CapturedLog();  // stops, when text() was not called
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Stops capturing and gives what was written, colour codes removed.
  const std::string& text();

 private:
  bool done_ = false;
  std::string text_;
};

}  // namespace test_support
