/*
 * Sends the log to a temporary file that a test can read back as text. The constructor installs a
 * pipeline with that file as its console and no log file. text() rereads the whole stream, and
 * lines_since() returns what follows a byte offset, with the first 28 characters of longer lines
 * cut off.
 */
#include "test_support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/log.h"

namespace test_support {

LogCapture::LogCapture(std::string_view filter) : console_(std::tmpfile()) {
  ::setenv("NO_COLOR", "1", 1);
  common::log::PipelineOptions options{.console = console_, .file = false};
  if (!filter.empty()) options.filter = filter;
  auto installed = common::log::install(options);
  if (console_ == nullptr || !installed) ADD_FAILURE() << "the log pipeline could not be installed";
}

std::string LogCapture::text() const {
  if (console_ == nullptr) return {};
  // The stream is shared with the logger: reading to the end leaves its position where the next
  // log line must go.
  std::fflush(console_);
  std::rewind(console_);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, console_)) > 0) out.append(buf, n);
  return out;
}

std::string LogCapture::lines_since(std::size_t mark) const {
  const std::string all = text();
  std::string out;
  for (std::size_t start = std::min(mark, all.size()); start < all.size();) {
    std::size_t end = all.find('\n', start);
    // For a last line without a newline, end becomes its last character, so start then reaches
    // all.size() and the loop stops.
    if (end == std::string::npos) end = all.size() - 1;
    const std::string line = all.substr(start, end - start + 1);
    out += line.size() > 28 ? line.substr(28) : line;
    start = end + 1;
  }
  return out;
}

}  // namespace test_support
