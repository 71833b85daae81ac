#pragma once
// A registered storage folder ("drive") and the in-memory list of them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::fs::store {

enum class SpeedTier { Nvme, Ssd, Hdd, Unknown };

struct Drive {
  std::string id;
  std::string label;
  std::filesystem::path path;
  SpeedTier speed_tier = SpeedTier::Unknown;
  std::optional<std::uint64_t> max_bytes;
  bool is_default = false;
  bool enabled = true;
  std::optional<std::string> color;  // "#" and six hexadecimal digits
};

class DriveManager {
 public:
  const std::vector<Drive>& drives() const { return drives_; }
  std::vector<Drive>& drives() { return drives_; }

 private:
  std::vector<Drive> drives_;
};

}  // namespace velmora::fs::store
