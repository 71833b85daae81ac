#pragma once
// probe_velstores: for every enabled drive, whether its folder answers, the
// size of its volume and the room left on the drive, the volume's name, where
// the device sits and, for a drive whose tier was never set, a guess of its
// speed class. Only reads: drives are never changed by a probe.
//
// The facts come from the disk layer's report ("Key: Value" lines, see
// platform/disk/volume_report.h) and are read with the text rules below.
// Every call into a drive's folder runs under the drive deadline: a drive
// whose folder does not answer in time counts as not available.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "lib/router.h"
#include "platform/disk/disk_layer.h"
#include "platform/disk/fs_watchdog.h"
#include "velmora/fs/store/drive.h"

namespace velmora::app::commands::storage {

enum class DriveLocation { Internal, External, Network, Unknown };
std::string_view to_string(DriveLocation location);  // "internal", "external", "network", "unknown"

struct DriveStatus {
  std::string id;
  std::string label;  // the volume name when there is one, else the drive's label
  std::string path;
  velmora::fs::store::SpeedTier speed_tier = velmora::fs::store::SpeedTier::Unknown;
  DriveLocation location = DriveLocation::Unknown;
  std::optional<std::string> volume_name;
  bool is_default = false;
  bool available = false;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t drive_used_bytes = 0;  // always 0
  std::optional<std::string> color;
};

// Keys in the order id, label, path, speedTier, location, volumeName,
// isDefault, available, totalBytes, freeBytes, driveUsedBytes, color.
common::Json to_json(const DriveStatus& status);

// Text rules over a report.
// Every line's words joined with one space, lines joined with line feeds.
std::string normalize_report(std::string_view text);
// The text after "Volume Name:" (repeats of the key at the start removed too).
std::string find_volume_name(std::string_view line);
// External, network or internal, by the texts of the report (first match):
// "Device Location: External" or "Removable Media: Removable"; "Protocol:
// SMB", "Protocol: NFS", "Protocol: AFP" or a network file system.
DriveLocation location_from_report(std::string_view normalized, bool network);
// "NVMe", "Apple Fabric" or "Protocol: PCI-Express": nvme; "Solid State: Yes": ssd; else hdd.
velmora::fs::store::SpeedTier speed_from_report(std::string_view normalized);
// The free bytes a byte limit leaves: min(free, limit - (total - free)), never below 0.
std::uint64_t cap_free_bytes(std::uint64_t total, std::uint64_t free, std::optional<std::uint64_t> limit);

// The probe of one enabled drive. The layer is shared with late calls, which
// may outlive this call.
DriveStatus classify_drive(const velmora::fs::store::Drive& drive, std::shared_ptr<platform::disk::DiskLayer> disk,
                           platform::disk::FsWatchdog& watchdog, std::chrono::milliseconds deadline);

// Probes the enabled drives side by side on the blocking pool and answers in
// list order. Error: "Probe task failed: {}" when a probe task failed.
common::Result<std::vector<DriveStatus>> probe_drives(const std::vector<velmora::fs::store::Drive>& drives,
                                                      common::Runtime& runtime,
                                                      std::shared_ptr<platform::disk::DiskLayer> disk,
                                                      platform::disk::FsWatchdog& watchdog,
                                                      std::chrono::milliseconds deadline);

// The system's own disk layer, shared by the commands.
std::shared_ptr<platform::disk::DiskLayer> system_disk_layer();

void register_probe_command(Router& router);

}  // namespace velmora::app::commands::storage
