#pragma once
// get_drive_detail {path}: the facts about the volume that holds any existing
// path (registered as a drive or not) for the drive information dialog.
//
// Errors:
//   "Drive path does not exist"                 the path cannot be examined
//   "Drive path did not respond within {} s"    its mount does not answer in time
//   "df failed: {}"                             the mount table cannot be read
//   "Could not determine device"                no mount, or one without a source
//   "Task failed: {}"                           the blocking work failed

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "lib/router.h"
#include "platform/disk/disk_layer.h"
#include "platform/disk/fs_watchdog.h"

namespace velmora::app::commands::storage {

struct DriveDetail {
  std::optional<std::string> volume_name;     // "Volume Name:"
  std::optional<std::string> filesystem;      // "File System Personality:"
  std::optional<std::string> partition_type;  // "Partition Type:"
  std::optional<std::string> protocol;        // "Protocol:"
  std::optional<std::string> device_model;    // "Device / Media Name:", "Media Name:", "Device Model:"
  std::string device_node;                    // the mount's source
  std::optional<std::string> disk_uuid;       // "Volume UUID:", "Disk / Partition UUID:"
  std::optional<std::string> smart_status;    // "SMART Status:"
  std::optional<std::string> container;       // "APFS Container:"
};

// Keys in the order volumeName, filesystem, partitionType, protocol,
// deviceModel, deviceNode, diskUuid, smartStatus, container; null when absent.
common::Json to_json(const DriveDetail& detail);

// The value of the first line of normalised text that begins with `key`,
// trimmed; nothing when no line does or that first line's value is empty.
std::optional<std::string> report_value(std::string_view normalized, std::string_view key);

// The detail read from a report (normalised here) and its device node.
DriveDetail detail_from_report(std::string_view report, std::string device_node);

// The whole command for a path.
common::Result<DriveDetail> read_drive_detail(const std::string& path, std::shared_ptr<platform::disk::DiskLayer> disk,
                                              platform::disk::FsWatchdog& watchdog, std::chrono::milliseconds deadline);

void register_detail_command(Router& router);

}  // namespace velmora::app::commands::storage
