/*
 * Joins fixed folder names onto a base looked up anew on each call, so a changed environment takes
 * effect at once.
 */
#include "tools/output_dirs/output_dirs.h"

#include "common/paths.h"

namespace velmora::app::tools {

namespace fs = std::filesystem;

fs::path tool_outputs_dir() {
  const auto& env = common::paths::current();
  // Either one is enough to ask for the documents folder.
  const fs::path documents = (env.home || env.xdg_documents) ? common::paths::documents_dir() : fs::path(".");
  return documents / "Velmora" / "poc-outputs";
}

fs::path stems_output_dir() { return tool_outputs_dir() / "stems"; }

fs::path mimik_output_dir() { return tool_outputs_dir() / "mimik"; }

}  // namespace velmora::app::tools
