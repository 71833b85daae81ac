#pragma once
// Lookups over the model manifest and the rule for a model file's place in
// the cache (models folder / id / file name).

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "ovri/models/manifest.h"
#include "ovri/quib_vespat/key_provider.h"

namespace ovri::models {

// models_dir / entry.id / entry.file_name
std::filesystem::path model_file_path(const std::filesystem::path& models_dir, const ModelEntry& entry);

// The first entry (in manifest order) whose tool and tier equal the texts and
// whose engines contain `engine`, as a copy; else registry_error::no_model.
common::Result<ModelEntry> find_model(const ModelManifest& manifest, std::string_view tool, std::string_view tier,
                                      std::string_view engine);

struct CachedModel {
  std::filesystem::path path;
  ModelEntry entry;
};

struct CacheLookup {
  std::optional<CachedModel> model;  // the cached file, whole
  bool removed = false;              // a file was there, failed its check and is gone
};

// The first "tessel" entry of the tier that runs on "vavu", when its file is
// in the cache and passes check_model_file (CheckDepth::Cached, with the
// records' tags when `keys` holds a key and the record beside the file does
// not vouch for them), under the file's DestinationLock; a file that fails
// is removed. Nothing found when the file is missing, fails, cannot be
// checked, or `cancel` is raised while waiting for the lock or checking
// (never fails). Blocking: it may read the whole file.
CacheLookup find_cached_model(const ModelManifest& manifest, const std::filesystem::path& models_dir,
                              std::string_view tier, const quib_vespat::KeyProvider* keys,
                              const std::atomic<bool>* cancel = nullptr);

}  // namespace ovri::models
