/*
 * Keeps the rules for drive paths and the in-memory list of drives. The path rules work on the
 * text alone and never ask the disk: a path is cut into components, which give a new drive its
 * label, show whether a folder already is a Velmora folder, and tell whether two spellings mean
 * the same place. The DriveManager methods change drives_ and nothing else, so a change reaches no
 * store from here. They also hand the default flag around: the first drive added gets it, a new
 * default takes it from the others, and a removed default passes it on.
 */
#include "velmora/fs/store/drive.h"

#include <algorithm>
#include "common/utf8.h"

namespace velmora::fs::store {

namespace {

// Components of a path as the drive rules see them.
std::vector<std::string> components(const std::string& text) {
  // "/a//b/./c/" gives "/", "a", "b", "c", while "./a" keeps its leading "." and ".." is kept, not
  // resolved.
  std::vector<std::string> out;
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    // A leading "." counts; later ones do not.
    if (part == "." && !(first && out.empty())) continue;
    out.push_back(std::move(part));
    first = false;
  }
  return out;
}

// The last component when it is a plain name (not root, ".", "..", or nothing).
std::optional<std::string> last_plain_name(const std::filesystem::path& path) {
  auto parts = components(path.native());
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}



}  // namespace

std::string_view to_string(SpeedTier tier) {
  switch (tier) {
    case SpeedTier::Nvme:
      return "nvme";
    case SpeedTier::Ssd:
      return "ssd";
    case SpeedTier::Hdd:
      return "hdd";
    case SpeedTier::Unknown:
      return "unknown";
  }
  return "unknown";
}

common::Result<SpeedTier> parse_speed_tier(std::string_view text) {
  if (text == "nvme") return SpeedTier::Nvme;
  if (text == "ssd") return SpeedTier::Ssd;
  if (text == "hdd") return SpeedTier::Hdd;
  // "external" is accepted but reads back from to_string as "unknown".
  if (text == "unknown" || text == "external") return SpeedTier::Unknown;
  return common::fail("unknown speed tier: " + std::string(text), "unknown_speed_tier");
}

// For showing and logging: bytes that are not UTF-8 do not survive, so a path to be stored or
// opened must come from native().
std::string path_text(const std::filesystem::path& path) { return common::lossy_utf8(path.native()); }

Drive new_drive_record(std::string id, std::filesystem::path path) {
  Drive d;
  d.id = std::move(id);
  // The name is taken before the path is moved into the record. A path such as "/" has no plain
  // name and gets the fixed label.
  auto name = last_plain_name(path);
  d.label = name ? common::lossy_utf8(*name) : "VelStore";
  d.path = std::move(path);
  return d;
}

std::filesystem::path normalize_drive_path(const std::filesystem::path& path) {
  // Seven bytes is the length of "velmora"; the case is folded for ASCII letters only, so
  // "/mnt/VELMORA" is returned with its own spelling.
  if (auto name = last_plain_name(path); name && common::is_valid_utf8(*name) && name->size() == 7) {
    std::string lower = *name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == "velmora") return path;
  }
  const std::string& text = path.native();
  if (text.empty()) return std::filesystem::path("Velmora");
  // "/mnt/Music" becomes "/mnt/Music/Velmora" and "/" becomes "/Velmora", without a doubled slash.
  // A second pass changes nothing.
  return std::filesystem::path(text.back() == '/' ? text + "Velmora" : text + "/Velmora");
}

bool same_drive_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // "/a/b/" and "/a//b" are equal here; links are not followed and case counts.
  return a.native() == b.native() || components(a.native()) == components(b.native());
}

common::Error drive_not_found(std::string_view id) {
  return common::Error{std::string(kDriveNotFoundKind), "drive not found: " + std::string(id)};
}

common::Error path_already_registered(const std::filesystem::path& p) {
  return common::Error{std::string(kPathAlreadyRegisteredKind), "drive path already registered: " + path_text(p)};
}

common::Json drive_view(const Drive& d) {
  common::Json j = common::Json::object();
  j["id"] = d.id;
  j["label"] = d.label;
  j["path"] = path_text(d.path);
  j["speedTier"] = std::string(to_string(d.speed_tier));
  j["maxBytes"] = d.max_bytes ? common::Json(*d.max_bytes) : common::Json(nullptr);
  j["isDefault"] = d.is_default;
  j["enabled"] = d.enabled;
  j["color"] = d.color ? common::Json(*d.color) : common::Json(nullptr);
  return j;
}

common::Result<void> DriveManager::add_drive(Drive drive) {
  for (const auto& existing : drives_) {
    // The check comes before any flag is touched, so a refused drive leaves the list as it was.
    if (same_drive_path(existing.path, drive.path)) return common::fail(path_already_registered(drive.path));
  }
  if (drive.is_default && !drives_.empty()) {
    for (auto& existing : drives_) existing.is_default = false;
  }
  // The first drive is the default even when the caller did not ask for it.
  if (drives_.empty()) drive.is_default = true;
  drives_.push_back(std::move(drive));
  return {};
}

common::Result<Drive> DriveManager::remove_drive(std::string_view id) {
  auto it = std::find_if(drives_.begin(), drives_.end(), [&](const Drive& d) { return d.id == id; });
  if (it == drives_.end()) return common::fail(drive_not_found(id));
  Drive removed = std::move(*it);
  drives_.erase(it);
  // The drive now at the front of the list inherits the flag.
  if (removed.is_default && !drives_.empty()) drives_.front().is_default = true;
  return removed;
}

common::Result<void> DriveManager::set_default_drive(std::string_view id) {
  // An unknown id must stop here, or the loop below would clear every default flag.
  if (find_drive(id) == nullptr) return common::fail(drive_not_found(id));
  for (auto& d : drives_) d.is_default = d.id == id;
  return {};
}

const Drive* DriveManager::find_drive(std::string_view id) const {
  for (const auto& d : drives_) {
    // The pointer leads into drives_, so adding or removing drives may leave it dangling.
    if (d.id == id) return &d;
  }
  return nullptr;
}

const Drive* DriveManager::default_drive() const {
  for (const auto& d : drives_) {
    if (d.is_default) return &d;
  }
  return nullptr;
}

common::Result<std::filesystem::path> DriveManager::drive_subfolder(std::string_view id, std::string_view name) const {
  const Drive* d = find_drive(id);
  if (d == nullptr) return common::fail(drive_not_found(id));
  return d->path / name;
}

}  // namespace velmora::fs::store
