#pragma once
// For what happens once per process (a diagnostic logged at the first call, a
// cache filled at start): the running test runs again, alone, in a new
// process of the same test program, so what ran before it in this process
// does not count.
//
//   TEST(Engine, LogsItsPlanOnce) {
//     if (auto outer = test_support::run_in_fresh_process()) {
//       EXPECT_EQ(outer->exit_code, 0) << outer->out << outer->err;
//       return;
//     }
//     ... the test itself, in the new process ...
//   }

#include <optional>
#include <string>
#include <vector>

#include "test_support/process.h"

namespace test_support {

// Outside the new process: runs the current test there (with `env` added)
// and answers how it ended. Inside it: answers nullopt, and the caller runs
// the test.
std::optional<ProcessResult> run_in_fresh_process(const std::vector<std::string>& env = {}, int timeout_seconds = 300);

}  // namespace test_support
