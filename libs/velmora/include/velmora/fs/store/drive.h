#pragma once
// A registered storage folder ("drive", a VelStore drive in the log texts)
// and the in-memory list of them. The database table velmora_drives is the
// durable copy; the drive commands write it first and change this list after.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmora::fs::store {

enum class SpeedTier : std::uint8_t { Nvme = 0, Ssd = 1, Hdd = 2, Unknown = 3 };

// "nvme", "ssd", "hdd", "unknown": the text in the database and in JSON.
std::string_view to_string(SpeedTier tier);

// Exact, case-sensitive; "external" reads as unknown. Other texts fail with
// "unknown speed tier: {}".
common::Result<SpeedTier> parse_speed_tier(std::string_view text);

// The drive colour palette; a colour is always chosen by an index modulo 10.
inline constexpr std::array<std::string_view, 10> DRIVE_COLORS = {
    "#42a5f5", "#ab47bc", "#26a69a", "#ffa726", "#ec407a", "#9ccc65", "#ef5350", "#26c6da", "#5c6bc0", "#ff7043"};

struct Drive {
  std::string id;
  std::string label;
  std::filesystem::path path;  // the folder that holds "Masters" and "Stems"
  SpeedTier speed_tier = SpeedTier::Unknown;
  std::optional<std::uint64_t> max_bytes;
  bool is_default = false;
  bool enabled = true;
  std::optional<std::string> color;  // "#" and six hexadecimal digits
};

// A drive for this folder: label from the last component (or "VelStore"),
// tier unknown, no limit, not default, enabled, no colour.
Drive new_drive_record(std::string id, std::filesystem::path path);

// The application's own folder inside the chosen one: unchanged when the
// last component already is "velmora" (any case), else joined with "Velmora".
std::filesystem::path normalize_drive_path(const std::filesystem::path& path);

// Equal byte for byte, or component by component (repeated separators, a
// trailing separator and non-leading "." parts do not count; ".." is kept;
// case matters; the file system is not consulted).
bool same_drive_path(const std::filesystem::path& a, const std::filesystem::path& b);

// DriveError texts; the commands put "DriveManager error: " in front.
inline constexpr std::string_view kDriveNotFoundKind = "drive_not_found";
inline constexpr std::string_view kPathAlreadyRegisteredKind = "drive_path_already_registered";
common::Error drive_not_found(std::string_view id);                     // "drive not found: {}"
common::Error path_already_registered(const std::filesystem::path& p);  // "drive path already registered: {}"

// The JSON form for the interface, keys in this order: id, label, path,
// speedTier, maxBytes, isDefault, enabled, color (null when absent).
common::Json drive_view(const Drive& drive);

// The path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

class DriveManager {
 public:
  // All drives in list order.
  const std::vector<Drive>& drives() const { return drives_; }
  std::vector<Drive>& drives() { return drives_; }
  const std::vector<Drive>& list_drives() const { return drives_; }

  // Appends the drive. Refused when an equal path is registered. A drive
  // marked default takes the mark from the others; the first drive of an
  // empty list becomes the default whatever its mark.
  common::Result<void> add_drive(Drive drive);
  // Removes the first drive with the id; when it was the default, the first
  // remaining drive becomes the default.
  common::Result<Drive> remove_drive(std::string_view id);
  // Marks exactly that drive as the default.
  common::Result<void> set_default_drive(std::string_view id);

  const Drive* find_drive(std::string_view id) const;
  const Drive* default_drive() const;
  // The drive's folder joined with `name` ("Masters", "Stems").
  common::Result<std::filesystem::path> drive_subfolder(std::string_view id, std::string_view name) const;

 private:
  std::vector<Drive> drives_;
};

}  // namespace velmora::fs::store
