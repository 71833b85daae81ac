#pragma once
// The mount table of this process (/proc/self/mountinfo) and which mount holds
// a path. Reading the table never touches the mounted file systems, so it is
// safe to call for a mount that no longer answers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace platform::disk {

// Where the layer reads the system's facts. Tests point these at fake trees.
struct DiskRoots {
  std::filesystem::path proc = "/proc";      // proc/self/mountinfo
  std::filesystem::path sys = "/sys";        // sys/class/block, sys/dev/block
  std::filesystem::path udev = "/run/udev";  // run/udev/data/b<major>:<minor>
};

// One line of mountinfo; texts with the kernel's octal escapes ("\040") undone.
struct MountEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;         // the mounted folder inside its file system
  std::string mount_point;  // absolute
  std::string fstype;       // "ext4", "nfs4", "fuse.sshfs", ...
  std::string source;       // "/dev/nvme0n1p2", "server:/export", "tmpfs", ...
};

// Lines that do not have the mountinfo shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Reads <proc>/self/mountinfo. Error: the system's text of the failed read.
common::Result<std::vector<MountEntry>> read_mount_table(const DiskRoots& roots);

// The mount that holds `path` (absolute; used as text, nothing is resolved):
// among the mounts whose mount point contains the path, the one on the same
// device when `device` is given and one matches, then the longest mount
// point, then the one mounted last (it hides the earlier ones).
const MountEntry* mount_for_path(const std::vector<MountEntry>& mounts, const std::filesystem::path& path,
                                 std::optional<std::uint64_t> device = std::nullopt);

// True for file systems served over the network (NFS, SMB, SSHFS, ...).
bool is_network_fstype(std::string_view fstype);

}  // namespace platform::disk
