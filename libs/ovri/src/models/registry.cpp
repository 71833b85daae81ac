/*
 * Selects manifest entries by tool, tier and engine, and ties each to a file below the models
 * directory. find_model needs only the manifest and reports a miss as an error. find_cached_model
 * also checks the file on disk, and answers a miss or a failure with a result that holds no model.
 */
#include "ovri/models/registry.h"

#include <algorithm>

#include "common/destination_lock.h"
#include "ovri/models/model_check.h"
#include "ovri/models/registry_error.h"

namespace ovri::models {

namespace {
bool matches(const ModelEntry& e, std::string_view tool, std::string_view tier, std::string_view engine) {
  return e.tool == tool && e.tier == tier && std::ranges::find(e.engines, engine) != e.engines.end();
}
}  // namespace

std::filesystem::path model_file_path(const std::filesystem::path& models_dir, const ModelEntry& entry) {
  return models_dir / entry.id / entry.file_name;
}

common::Result<ModelEntry> find_model(const ModelManifest& manifest, std::string_view tool, std::string_view tier,
                                      std::string_view engine) {
  // The first match in manifest order wins. The caller gets a clone, not a reference into the
  // manifest.
  for (const auto& e : manifest.models)
    if (matches(e, tool, tier, engine)) return clone_model_entry(e);
  return common::fail(registry_error::no_model(tool, tier, engine));
}

CacheLookup find_cached_model(const ModelManifest& manifest, const std::filesystem::path& models_dir,
                              std::string_view tier, const quib_vespat::KeyProvider* keys,
                              const std::atomic<bool>* cancel) {
  auto it =
      std::ranges::find_if(manifest.models, [&](const ModelEntry& e) { return matches(e, "tessel", tier, "vavu"); });
  if (it == manifest.models.end()) return {};
  auto path = model_file_path(models_dir, *it);
  // The lock object lives until the function returns, so the file check below runs entirely while
  // it is held.
  auto turn = common::DestinationLock::acquire(path, cancel);
  if (!turn) return {};
  auto check = check_model_file(path, *it, keys, CheckDepth::Cached, cancel);
  if (!check) return {};
  // A file that is not whole gives no model; the flag tells the caller whether the verdict was
  // Removed.
  if (!check->whole()) return {.removed = check->verdict == ModelFileCheck::Verdict::Removed};
  return {.model = CachedModel{std::move(path), clone_model_entry(*it)}};
}

}  // namespace ovri::models
