/*
 * Finds the models root and the scripts of the transfer tools by trying fixed places in order
 * against the given lookup roots.
 */
#include "tools/transfer/transfer_paths.h"

#include <fmt/format.h>

#include "common/paths.h"

namespace velmora::app::tools::transfer {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kDevTools = "../../../tools/model-tools";
constexpr std::string_view kTools = "tools/model-tools";
constexpr std::string_view kDevModels = "../../../models";
}  // namespace

fs::path find_rave_models_dir(const LookupRoots& roots) {
  const fs::path rave = fs::path("rave") / "torchscript";
  const fs::path app_models = common::paths::data_dir() / "velmora" / "models";
  for (const fs::path& root : {fs::path(kDevModels), fs::path("models"), app_models}) {
    // The test looks for the rave folder, but the root above it is returned. With working folder
    // /work/app and a match in "models", the answer is /work/app/models.
    if (script::exists_at(roots, root / rave)) return root.is_absolute() ? root : roots.working_dir / root;
  }
  // This fallback is not tested, so callers may get a folder that does not exist.
  return roots.working_dir / kDevModels;
}

common::Result<fs::path> find_transfer_script(const LookupRoots& roots, std::string_view name) {
  if (auto found = script::first_existing(roots, {fs::path(kDevTools) / name, fs::path(kTools) / name})) {
    return *found;
  }
  return common::fail(fmt::format("{} not found", name), "not_found");
}

}  // namespace velmora::app::tools::transfer
