/*
 * Tries the tools' own interpreter, then the search path, and returns the system's text with
 * "not_found" when both miss.
 */
#include "tools/script/tools_interpreter.h"

#include <cerrno>
#include <cstring>

namespace velmora::app::tools::script {

namespace fs = std::filesystem;

common::Result<fs::path> tools_python_or_path(const LookupRoots& roots) {
  if (auto venv = find_tools_python(roots)) return *venv;
  if (auto found = find_on_path("python3")) return *found;
  return common::fail(std::strerror(ENOENT), "not_found");
}

}  // namespace velmora::app::tools::script
