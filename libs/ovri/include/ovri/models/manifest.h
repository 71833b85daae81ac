#pragma once
// The model manifest: which separation models exist, where they come from and
// how to check them. It ships inside the program as "models.manifest.yaml".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ovri::models {

struct ModelEntry {
  std::string id;    // names the model's cache folder
  std::string name;  // sent as model_name, logged as `model`
  std::string display_name;
  std::string version;
  std::string copyright;
  std::string tool;  // model family matched by lookups ("tessel")
  std::string tier;  // "lite" or "core"
  std::string description;
  std::uint32_t sample_rate = 0;
  std::vector<std::string> stems;
  std::uint32_t min_memory_gb = 0;
  std::string file_name;  // file name in the cache folder and at the download host
  std::vector<std::string> engines;
  std::uint64_t size_bytes = 0;      // 0: the size is not compared
  std::string hash;                  // lower-case hex; empty turns the check off
  std::string hash_algo = "blake3";  // "blake3", anything else selects SHA-256

  bool operator==(const ModelEntry&) const = default;
};

struct ModelManifest {
  std::uint32_t schema_version = 0;
  std::string base_url;
  std::vector<ModelEntry> models;  // document order decides every lookup

  bool operator==(const ModelManifest&) const = default;
};

// Reads a manifest document. Unknown keys are skipped; a repeated key, a
// missing required key or a value of the wrong kind is an error that names
// the key (kind "yaml").
common::Result<ModelManifest> read_model_manifest(std::string_view text);

// A deep copy of the entry (lookups hand out copies; the manifest stays untouched).
ModelEntry clone_model_entry(const ModelEntry& entry);

}  // namespace ovri::models
