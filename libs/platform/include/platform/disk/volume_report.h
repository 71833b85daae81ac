#pragma once
// What the system knows about the volume under a path, rendered as
// "Key: Value" lines, one fact a line, with the key texts the drive commands
// read:
//
//   Device Node: /dev/dm-0 source of the mount ("server:/export", "tmpfs")
//   Mount Point: /data
//   File System Personality: ext4
//   Device Identifier: dm-0               block device of the mount
//   Volume Name: Music                    file-system label
//   Volume UUID: ...                      file-system UUID
//   Partition Type: Linux filesystem      of the partition below
//   Disk / Partition UUID: ...            of the partition below
//   APFS Container: nvme0n1p3             what a dm/md device is made of
//   Protocol: NVMe                        NVMe, USB, SATA, Virtio, SD, ...; NFS, SMB, SSHFS for network mounts
//   Device / Media Name: Model Name       of the physical disk
//   Device Location: Internal             External for USB disks
//   Removable Media: Fixed                or Removable
//   Solid State: Yes                      from the disk's rotational flag
//
// A fact that is not known has no line. Nothing here touches the mounted
// file system: the mount table, sysfs and the udev database are read.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/disk/mount_table.h"

namespace platform::disk {

struct VolumeReport {
  std::string device_node;    // the mount's source; empty when the mount names none
  std::string report;         // the "Key: Value" lines, joined with line feeds
  bool block_device = false;  // a block device backs the volume
  bool network = false;       // a network file system
};

// Error kinds of volume_report.
inline constexpr std::string_view kMountTableUnreadable = "mount_table_unreadable";  // text: the system's
inline constexpr std::string_view kNoMount = "no_mount";                             // text: "no mount holds {}"

// The report for the volume that holds `resolved` (absolute, links resolved),
// whose attributes gave `device` (st_dev).
common::Result<VolumeReport> volume_report(const DiskRoots& roots, const std::filesystem::path& resolved,
                                           std::uint64_t device);

// "\x20" escapes of udev values ("ID_FS_LABEL_ENC") undone.
std::string decode_udev_escapes(std::string_view text);

// A readable name for a GPT type GUID or an MBR type ("0x83"); other values unchanged.
std::string partition_type_name(std::string_view type);

}  // namespace platform::disk
