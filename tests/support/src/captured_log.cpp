/*
 * Captures stderr from construction to the first text() call and keeps it without ANSI colour
 * codes.
 */
#include "test_support/captured_log.h"

#include <gtest/gtest.h>

#include <regex>

namespace test_support {

CapturedLog::CapturedLog() { testing::internal::CaptureStderr(); }

CapturedLog::~CapturedLog() { (void)text(); }

const std::string& CapturedLog::text() {
  if (!done_) {
    // GoogleTest hands out a capture once; later calls return the stored text.
    done_ = true;
    text_ = std::regex_replace(testing::internal::GetCapturedStderr(), std::regex("\x1b\\[[0-9;]*m"), "");
  }
  return text_;
}

}  // namespace test_support
