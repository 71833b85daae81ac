#pragma once
// Drives the headless program build/bin/velmora-invoke: request lines in, the
// reply and event lines out, with every application folder below a
// temporary root.

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"

namespace test_support {

struct InvokeSession {
  std::vector<common::Json> lines;  // replies and events, in the order written
  std::string log;                  // standard error
  int exit_code = -1;
};

// HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR and XDG_CONFIG_HOME
// point below `root`; `env` adds "NAME=value" entries (they win over ours).
InvokeSession invoke_program(const std::string& input, const std::filesystem::path& root,
                             const std::vector<std::string>& env = {});

}  // namespace test_support
