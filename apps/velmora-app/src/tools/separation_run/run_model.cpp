/*
 * Finds the manifest entry for a run and turns it into a cached file path or loaded weights,
 * chosen by the backend text alone; the first step that fails ends the call.
 */
#include "tools/separation_run/run_model.h"

#include <fmt/format.h>

namespace velmora::app::tools::separation_run {

common::Result<ResolvedModel> resolve_run_model(const ovri::models::RegistryRef& registry, std::string_view tier,
                                                std::string_view backend) {
  // Settled before the lookup because a missing entry already needs the right prefix: "proteus"
  // reports a failed resolution, "vavu" a failed loading.
  const bool path_road = backend == "proteus";
  auto failed = [path_road](const common::Error& error) {
    return common::fail(
        common::with_context(path_road ? "Model resolution failed: " : "Model loading failed: ", error));
  };
  auto entry = ovri::models::find_model(*registry.manifest, "tessel", tier, backend);
  if (!entry) return failed(entry.error());
  if (path_road) {
    auto cached = ovri::models::resolve_model_path(registry, *entry);
    if (!cached) return failed(cached.error());
    return ResolvedModel(std::move(*cached));
  }
  auto loaded = ovri::models::load_model(registry, *entry);
  if (!loaded) return failed(loaded.error());
  return ResolvedModel(std::move(*loaded));
}

}  // namespace velmora::app::tools::separation_run
