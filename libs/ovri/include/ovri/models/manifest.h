#pragma once
// The model manifest: which separation models exist, where they come from and
// how to check them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovri::models {

struct ModelEntry {
  std::string id;
  std::string name;
  std::string display_name;
  std::string version;
  std::string copyright;
  std::string tool;
  std::string tier;
  std::string description;
  std::uint32_t sample_rate = 44100;
  std::vector<std::string> stems;
  double min_memory_gb = 0;
  std::string file_name;
  std::vector<std::string> engines;
  std::uint64_t size_bytes = 0;
  std::string hash;
  std::string hash_algorithm = "blake3";
};

struct ModelManifest {
  std::uint32_t schema_version = 0;
  std::string base_url;
  std::vector<ModelEntry> models;
};

}  // namespace ovri::models
