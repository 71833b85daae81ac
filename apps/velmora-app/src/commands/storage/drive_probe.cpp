/*
 * Turns the registered drives into JSON status objects. The command copies the drive list under a
 * shared lock, probe_drives starts one blocking task per enabled drive, and classify_drive fills a
 * DriveStatus in stages: attributes, space, then the volume report. A missed deadline, missing
 * attributes or a missing device node ends a probe early, and fields not yet reached keep their
 * defaults, so a partly filled status is a normal result. The report is normalized before it is
 * read, because the text rules look for exact phrases with single spaces.
 */
#include "commands/storage/drive_probe.h"

#include <future>

#include "commands/storage/storage_support.h"
#include "common/log.h"
#include "velmora/fs/store/drive_deadline.h"

namespace velmora::app::commands::storage {

namespace fs = std::filesystem;

namespace {

namespace store = velmora::fs::store;
using common::log::field;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string_view to_string(DriveLocation location) {
  switch (location) {
    case DriveLocation::Internal:
      return "internal";
    case DriveLocation::External:
      return "external";
    case DriveLocation::Network:
      return "network";
    case DriveLocation::Unknown:
      return "unknown";
  }
  return "unknown";
}

common::Json to_json(const DriveStatus& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["label"] = s.label;
  j["path"] = s.path;
  j["speedTier"] = std::string(store::to_string(s.speed_tier));
  j["location"] = std::string(to_string(s.location));
  j["volumeName"] = s.volume_name ? Json(*s.volume_name) : Json(nullptr);
  j["isDefault"] = s.is_default;
  j["available"] = s.available;
  j["totalBytes"] = s.total_bytes;
  j["freeBytes"] = s.free_bytes;
  j["driveUsedBytes"] = s.drive_used_bytes;
  j["color"] = s.color ? Json(*s.color) : Json(nullptr);
  return j;
}

// Splits on line feeds, then on whitespace, so "  Solid   State:  Yes " becomes "Solid State:
// Yes". Blank lines stay as empty lines, which keeps the line count the same.
std::string normalize_report(std::string_view text) {
  std::string out;
  size_t pos = 0;
  bool first_line = true;
  // The `<=` gives text that ends in a line feed its last, empty line; the loop still stops,
  // because `end + 1` then lies past the size.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (!first_line) out += '\n';
    first_line = false;
    bool first_word = true;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (start == i) break;
      if (!first_word) out += ' ';
      first_word = false;
      out.append(line.substr(start, i - start));
    }
    pos = end + 1;
  }
  return out;
}

std::string find_volume_name(std::string_view line) {
  constexpr std::string_view kKey = "Volume Name:";
  while (line.starts_with(kKey)) line.remove_prefix(kKey.size());
  return std::string(line);
}

// External is tested first, so a removable device that also matches a network text counts as
// external. Internal is the fallback, also for a report that matches nothing.
DriveLocation location_from_report(std::string_view text, bool network) {
  if (has(text, "Device Location: External") || has(text, "Removable Media: Removable")) return DriveLocation::External;
  if (has(text, "Protocol: SMB") || has(text, "Protocol: NFS") || has(text, "Protocol: AFP") || network) {
    return DriveLocation::Network;
  }
  return DriveLocation::Internal;
}

// The NVMe texts must be tested before "Solid State: Yes", since a report holding both would
// otherwise be classed as ssd. An empty report gives hdd.
store::SpeedTier speed_from_report(std::string_view text) {
  if (has(text, "NVMe") || has(text, "Apple Fabric") || has(text, "Protocol: PCI-Express"))
    return store::SpeedTier::Nvme;
  if (has(text, "Solid State: Yes")) return store::SpeedTier::Ssd;
  return store::SpeedTier::Hdd;
}

std::uint64_t cap_free_bytes(std::uint64_t total, std::uint64_t free, std::optional<std::uint64_t> limit) {
  if (!limit) return free;
  // Both subtractions are guarded because unsigned values would wrap below zero. With total 1000,
  // free 400 and limit 700, used is 600 and room is 100, so 100 is returned; with limit 500, room
  // is 0.
  const std::uint64_t used = total > free ? total - free : 0;
  const std::uint64_t room = *limit > used ? *limit - used : 0;
  return std::min(free, room);
}

DriveStatus classify_drive(const store::Drive& drive, std::shared_ptr<platform::disk::DiskLayer> disk,
                           platform::disk::FsWatchdog& watchdog, std::chrono::milliseconds deadline) {
  DriveStatus status{.id = drive.id,
                     .label = drive.label,
                     .path = store::path_text(drive.path),
                     .speed_tier = drive.speed_tier,
                     .is_default = drive.is_default,
                     .color = drive.color};
  // A copy for the lambdas below to capture by value: a call that misses its deadline may still be
  // running after this function has returned.
  const fs::path path = drive.path;
  auto not_answering = [&] {
    common::log::warn(kTarget, store::drive_not_responding(deadline),
                      {field("id", drive.id), field("path", status.path)});
    return status;
  };

  // The result has two layers: the outer one is empty when the deadline passed, the inner one when
  // the disk layer gave no attributes. Only the first case is logged as a drive that does not
  // respond.
  auto attributes = watchdog.run(path, deadline, [disk, path] { return disk->attributes(path); });
  if (!attributes) return not_answering();
  if (!*attributes) return status;  // not there, not mounted, not allowed
  auto space = watchdog.run(path, deadline, [disk, path] { return disk->space(path); });
  if (!space) return not_answering();

  // Set before the space figures are looked at: a folder that answered counts as available even
  // when its sizes are unknown and stay 0.
  status.available = true;
  if (*space) {
    status.total_bytes = (*space)->total_bytes;
    status.free_bytes = cap_free_bytes((*space)->total_bytes, (*space)->available_bytes, drive.max_bytes);
  }
  auto volume = disk->volume(**attributes);
  // Without a device node the location stays Unknown and the label stays the drive's own.
  if (!volume || volume->device_node.empty()) return status;

  const std::string text = normalize_report(volume->report);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(pos, end - pos);
    if (line.starts_with("Volume Name:")) {
      // Normalizing again drops the space left after the key, so " Data Disk" becomes "Data Disk".
      // An empty name is ignored, and the first "Volume Name:" line ends the search either way.
      std::string name = normalize_report(find_volume_name(line));
      if (!name.empty()) status.volume_name = std::move(name);
      break;
    }
    pos = end + 1;
  }
  status.location = location_from_report(text, volume->network);
  // Without a block device (tmpfs, network mounts) there is nothing to guess from.
  if (drive.speed_tier == store::SpeedTier::Unknown && volume->block_device)
    status.speed_tier = speed_from_report(text);
  if (status.volume_name) status.label = *status.volume_name;
  return status;
}

common::Result<std::vector<DriveStatus>> probe_drives(const std::vector<store::Drive>& drives, common::Runtime& runtime,
                                                      std::shared_ptr<platform::disk::DiskLayer> disk,
                                                      platform::disk::FsWatchdog& watchdog,
                                                      std::chrono::milliseconds deadline) {
  std::vector<std::future<DriveStatus>> probes;
  for (const auto& drive : drives) {
    if (!drive.enabled) continue;
    probes.push_back(runtime.spawn_blocking(
        [drive, disk, &watchdog, deadline] { return classify_drive(drive, disk, watchdog, deadline); }));
  }
  std::vector<DriveStatus> results;
  std::optional<std::string> failure;
  // All tasks are started before the first wait, so they overlap. Each future is waited for even
  // after a failure, since the tasks hold `watchdog` by reference; the first failure's text is
  // kept and reported once all have ended.
  for (auto& probe : probes) {
    try {
      results.push_back(probe.get());
    } catch (const std::exception& e) {
      if (!failure) failure = e.what();
    }
  }
  if (failure) return common::fail("Probe task failed: " + *failure);
  return results;
}

std::shared_ptr<platform::disk::DiskLayer> system_disk_layer() {
  static const std::shared_ptr<platform::disk::DiskLayer> layer = platform::disk::linux_disk_layer();
  return layer;
}

void register_probe_command(Router& router) {
  router.add("probe_velstores", Run::Blocking, {}, [](Context& ctx) -> Reply {
    return guarded("Probe task failed: ", [&]() -> Reply {
      common::log::info(kTarget, "probe_velstores called");
      std::vector<store::Drive> drives;
      {
        // The lock covers only the copying of the list. Probes can last as long as the deadline
        // allows and must not hold up a writer of the drive list.
        std::shared_lock lock(ctx.state.drives->lock);
        drives = ctx.state.drives->manager.list_drives();
      }
      const auto deadline = drive_deadline(ctx.state);
      auto results =
          probe_drives(drives, ctx.runtime, system_disk_layer(), platform::disk::FsWatchdog::shared(), deadline);
      if (!results) return std::unexpected(results.error().message);
      common::log::info(kTarget, "probe_velstores complete", {field("count", results->size())});
      Json reply = Json::array();
      for (const auto& r : *results) {
        common::log::info(
            kTarget, "probe result",
            {field("id", r.id), field("label", r.label), field("speed_tier", store::to_string(r.speed_tier)),
             field("total_bytes", r.total_bytes), field("free_bytes", r.free_bytes), field("available", r.available)});
        reply.push_back(to_json(r));
      }
      return reply;
    });
  });
}

}  // namespace velmora::app::commands::storage
