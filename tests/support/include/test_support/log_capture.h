#pragma once
// The process-wide log pipeline installed for a test, console only, into a
// temporary file the test reads back (colour off). Once per process.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace test_support {

class LogCapture {
 public:
  // Installs the pipeline with `filter` ("" for the application's fixed one);
  // a failed installation fails the current test.
  explicit LogCapture(std::string_view filter = {});
  // Everything written so far.
  std::string text() const;
  // The lines written since `mark` (a size of text()), each without its time
  // stamp (the 27 characters and the blank before the level).
  std::string lines_since(std::size_t mark) const;

 private:
  std::FILE* console_;
};

}  // namespace test_support
