/*
 * Answers facts about the volume that holds a path by picking labelled lines out of a text report.
 * The path's attributes are read on the watchdog, the disk layer turns them into a volume with a
 * report and a device node, and the report is normalised and searched label by label. Facts the
 * report lacks stay empty and reach the reply as null.
 */
#include "commands/storage/drive_detail.h"

#include <initializer_list>

#include "commands/storage/drive_probe.h"
#include "commands/storage/storage_support.h"
#include "velmora/fs/store/drive_deadline.h"

namespace velmora::app::commands::storage {

namespace fs = std::filesystem;

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The first of the keys that gives a value.
std::optional<std::string> first_value(std::string_view text, std::initializer_list<std::string_view> keys) {
  // The order of the keys is their priority. A key whose line is there but has no value counts as
  // no answer, so the next key is tried.
  for (auto key : keys) {
    if (auto value = report_value(text, key)) return value;
  }
  return std::nullopt;
}

}  // namespace

common::Json to_json(const DriveDetail& d) {
  Json j = Json::object();
  j["volumeName"] = optional_text(d.volume_name);
  j["filesystem"] = optional_text(d.filesystem);
  j["partitionType"] = optional_text(d.partition_type);
  j["protocol"] = optional_text(d.protocol);
  j["deviceModel"] = optional_text(d.device_model);
  j["deviceNode"] = d.device_node;
  j["diskUuid"] = optional_text(d.disk_uuid);
  j["smartStatus"] = optional_text(d.smart_status);
  j["container"] = optional_text(d.container);
  return j;
}

std::optional<std::string> report_value(std::string_view text, std::string_view key) {
  size_t pos = 0;
  // The bound includes text.size() so that the last line needs no newline: "A: 1\nB: 2" has 9
  // characters, its second line runs from 5 to 9, and pos then becomes 10 and ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    // The key must begin the line, so "Media Name:" does not match "Device / Media Name: X";
    // callers list both where either may occur.
    if (line.starts_with(key)) {
      std::string value = normalize_report(line.substr(key.size()));
      // An empty value ends the search, even if a later line has the same key.
      if (value.empty()) return std::nullopt;
      return value;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

DriveDetail detail_from_report(std::string_view report, std::string device_node) {
  // Normalised once for all the lookups. They return strings of their own, so nothing in the
  // result points into this local text.
  const std::string text = normalize_report(report);
  return DriveDetail{.volume_name = report_value(text, "Volume Name:"),
                     .filesystem = report_value(text, "File System Personality:"),
                     .partition_type = report_value(text, "Partition Type:"),
                     .protocol = report_value(text, "Protocol:"),
                     .device_model = first_value(text, {"Device / Media Name:", "Media Name:", "Device Model:"}),
                     .device_node = std::move(device_node),
                     .disk_uuid = first_value(text, {"Volume UUID:", "Disk / Partition UUID:"}),
                     .smart_status = report_value(text, "SMART Status:"),
                     .container = report_value(text, "APFS Container:")};
}

common::Result<DriveDetail> read_drive_detail(const std::string& path, std::shared_ptr<platform::disk::DiskLayer> disk,
                                              platform::disk::FsWatchdog& watchdog,
                                              std::chrono::milliseconds deadline) {
  const fs::path target(path);
  // The lambda holds its own copy of the path and a share in the disk layer, so both stay alive if
  // the work outlasts the deadline.
  auto attributes = watchdog.run(target, deadline, [disk, target] { return disk->attributes(target); });
  if (!attributes) return common::fail(velmora::fs::store::drive_not_responding(deadline));
  // The watchdog answered in time, but the attributes could not be read.
  if (!*attributes) return common::fail("Drive path does not exist");
  auto volume = disk->volume(**attributes);
  if (!volume) {
    // An unreadable mount table gets its own text, with the reason; other failures to find the
    // volume share the general one below.
    if (volume.error().kind == platform::disk::kMountTableUnreadable) {
      return common::fail("df failed: " + volume.error().message);
    }
    return common::fail("Could not determine device");
  }
  if (volume->device_node.empty()) return common::fail("Could not determine device");
  return detail_from_report(volume->report, volume->device_node);
}

void register_detail_command(Router& router) {
  router.add<std::string>("get_drive_detail", Run::Blocking, {"path"}, [](Context& ctx, std::string path) -> Reply {
    // The return type is spelled out because the body returns both an error and a Json, which have
    // no common type to deduce.
    return guarded("Task failed: ", [&]() -> Reply {
      const auto deadline = drive_deadline(ctx.state);
      auto detail = read_drive_detail(path, system_disk_layer(), platform::disk::FsWatchdog::shared(), deadline);
      if (!detail) return std::unexpected(detail.error().message);
      return to_json(*detail);
    });
  });
}

}  // namespace velmora::app::commands::storage
