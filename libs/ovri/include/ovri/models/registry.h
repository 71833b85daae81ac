#pragma once
// Lookups over the model manifest and the rule for a model file's place in
// the cache (models folder / id / file name).

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "ovri/models/manifest.h"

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

// The first "tessel" entry of the tier that runs on "vavu", when its file is
// in the cache and passes verify_model_file; nothing otherwise (never fails).
// Blocking: it may digest the file.
std::optional<CachedModel> find_cached_model(const ModelManifest& manifest, const std::filesystem::path& models_dir,
                                             std::string_view tier);

}  // namespace ovri::models
