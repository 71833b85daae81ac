/*
 * Reruns the current GoogleTest test in a new process of the same binary. The parent passes a
 * filter and a marker variable that both hold the test's full name. The child reaches the same
 * call, finds its name in the marker and gets nullopt, the sign to run the test body itself.
 */
#include "test_support/fresh_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace test_support {

namespace {
constexpr const char* kMarker = "VELMORA_TEST_FRESH_PROCESS";
}

std::optional<ProcessResult> run_in_fresh_process(const std::vector<std::string>& env, int timeout_seconds) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  // Comparing the name, not mere presence, lets another test that inherits the marker still start
  // its own process.
  if (const char* marker = std::getenv(kMarker); marker != nullptr && name == marker) return std::nullopt;
  std::vector<std::string> extra = env;
  extra.push_back(std::string(kMarker) + "=" + name);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ProcessResult result = run({self, "--gtest_filter=" + name}, {.env = extra, .timeout_seconds = timeout_seconds});
  // A filter that matched nothing passes too: that is no pass.
  if (result.exit_code == 0 && result.out.find("[  PASSED  ] 1 test.") == std::string::npos) {
    result.exit_code = 1;
    result.err += "\n" + name + " did not run in the new process";
  }
  return result;
}

}  // namespace test_support
