#pragma once
// The disk facts the drive commands need, behind a small interface: a path's
// attributes, the size and free space of its volume, and the report of the
// volume and the device under it (volume_report.h). The Linux layer reads
// stat, statvfs, the mount table, sysfs and the udev database; no program is
// started.
//
// `attributes` and `space` touch the user's folder and can block for ever on
// a dead mount: call them through an FsWatchdog. `volume` never touches it.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/result.h"
#include "platform/disk/mount_table.h"
#include "platform/disk/volume_report.h"

namespace platform::disk {

struct PathAttributes {
  std::filesystem::path resolved;  // absolute, links resolved
  std::uint64_t device = 0;        // st_dev
  bool is_directory = false;
};

struct SpaceInfo {
  std::uint64_t total_bytes = 0;      // size of the volume
  std::uint64_t available_bytes = 0;  // what an unprivileged user may still write
};

class DiskLayer {
 public:
  virtual ~DiskLayer() = default;
  // Following links. Error: the system's text ("No such file or directory (os error 2)").
  virtual common::Result<PathAttributes> attributes(const std::filesystem::path& path) = 0;
  // Error: the system's text.
  virtual common::Result<SpaceInfo> space(const std::filesystem::path& path) = 0;
  // Errors: the kinds of volume_report().
  virtual common::Result<VolumeReport> volume(const PathAttributes& attributes) = 0;
};

// The Linux layer over the given roots.
std::unique_ptr<DiskLayer> linux_disk_layer(DiskRoots roots = {});

}  // namespace platform::disk
