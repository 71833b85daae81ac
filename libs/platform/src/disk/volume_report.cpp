/*
 * Builds a "key: value" text report on the volume that holds a path. The mount table gives the
 * mount, the mount leads to a block device name, and that name is the key into sysfs and the udev
 * database for the rest. Stacked devices are followed down to a partition and a disk, since labels
 * belong to the top device, partition data to the partition, and model and bus to the disk. Facts
 * that cannot be read are left out of the report; only an unreadable mount table or a path without
 * a mount makes the whole call fail.
 */
#include "platform/disk/volume_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/text.h"

namespace platform::disk {

namespace fs = std::filesystem;

namespace {

using Properties = std::map<std::string, std::string, std::less<>>;

// Missing, unreadable and blank files all give nullopt, so callers need a single test for "not
// known".
std::optional<std::string> first_line(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  std::string value = std::string(common::trim(line, common::kLineSpace));
  if (value.empty()) return std::nullopt;
  return value;
}

// The status is taken of the entry itself, not of a link's target, so a dangling link still exists
// here. An error counts as absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The sysfs entry of a block device ("nvme0n1p2", "dm-0").
fs::path block_dir(const DiskRoots& roots, std::string_view name) { return roots.sys / "class" / "block" / name; }

// E: lines of the udev database entry of a block device.
Properties udev_properties(const DiskRoots& roots, std::string_view name) {
  Properties props;
  // The "dev" file holds the device number, which names the database entry: "8:1" leads to
  // "data/b8:1".
  auto dev = first_line(block_dir(roots, name) / "dev");
  if (!dev) return props;
  std::ifstream in(roots.udev / "data" / ("b" + *dev), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("E:")) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // For "E:ID_BUS=usb" the equals sign is at 8, so the key is the 6 characters from index 2,
    // "ID_BUS", and the value is "usb". A value may itself contain equals signs, because only the
    // first one splits. A repeated key keeps its first value, as emplace does not overwrite.
    props.emplace(line.substr(2, eq - 2), line.substr(eq + 1));
  }
  return props;
}

// A value of blanks only is treated as absent, the same as in first_line().
std::optional<std::string> property(const Properties& props, std::string_view key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  std::string value = std::string(common::trim(it->second, common::kLineSpace));
  if (value.empty()) return std::nullopt;
  return value;
}

// An encoded value ("ID_FS_LABEL_ENC") when present, else the plain one.
std::optional<std::string> encoded_property(const Properties& props, std::string_view key) {
  if (auto enc = property(props, std::string(key) + "_ENC")) {
    // Trimmed again after decoding, since escaped blanks such as "\x20" only become visible to
    // trim here.
    std::string decoded = std::string(common::trim(decode_udev_escapes(*enc), common::kLineSpace));
    if (!decoded.empty()) return decoded;
  }
  return property(props, key);
}

// The devices directly beneath this one. Directory order is unspecified, so the names are sorted
// to keep the report and the choice of the first one stable. A device without a "slaves" folder
// gives an empty list.
std::vector<std::string> slaves(const DiskRoots& roots, std::string_view name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(block_dir(roots, name) / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sysfs has this "partition" file only in the folder of a partition, so its presence is enough and
// its content is not read.
bool is_partition(const DiskRoots& roots, std::string_view name) {
  return entry_exists(block_dir(roots, name) / "partition");
}

// Where the device sits in the device tree ("/sys/devices/pci.../usb2/.../sda").
std::string device_path(const DiskRoots& roots, std::string_view name) {
  std::error_code ec;
  // The class/block entry is a link; resolving it exposes the buses the device hangs on, which
  // disk_protocol() searches for.
  fs::path resolved = fs::canonical(block_dir(roots, name), ec);
  return ec ? std::string() : resolved.string();
}

// The whole disk that holds a partition; a disk is its own.
std::string disk_of(const DiskRoots& roots, const std::string& name) {
  if (!is_partition(roots, name)) return name;
  std::error_code ec;
  fs::path resolved = fs::canonical(block_dir(roots, name), ec);
  if (ec) return name;
  // A partition's folder lies inside that of its disk: ".../block/sda/sda1" gives "sda". The
  // parent counts only if it is a block device too; otherwise the partition name is returned.
  std::string parent = resolved.parent_path().filename().string();
  return entry_exists(block_dir(roots, parent)) ? parent : name;
}

// The block device of a mount: its device number, else the device file it
// names (/dev/sda1, /dev/mapper/name).
std::optional<std::string> block_device_of(const DiskRoots& roots, const MountEntry& mount) {
  // Major 0 marks a mount without a block device number of its own, as btrfs has, so only the
  // source can name the device then.
  if (mount.major != 0) {
    std::error_code ec;
    // The link is read, not followed: its last component is already the device name, "8:1" leading
    // to ".../sda1".
    fs::path target =
        fs::read_symlink(roots.sys / "dev" / "block" / fmt::format("{}:{}", mount.major, mount.minor), ec);
    if (!ec && !target.filename().empty()) return target.filename().string();
  }
  if (!mount.source.starts_with("/dev/")) return std::nullopt;
  const std::string name = fs::path(mount.source).filename().string();
  if (name.empty()) return std::nullopt;
  if (entry_exists(block_dir(roots, name))) return name;
  // Sysfs lists mapper devices as "dm-0" and the like, so the name under /dev/mapper has to be
  // searched for in each device's dm/name file.
  if (mount.source.starts_with("/dev/mapper/")) {
    std::error_code ec;
    for (fs::directory_iterator it(roots.sys / "class" / "block", ec), end; !ec && it != end; it.increment(ec)) {
      if (first_line(it->path() / "dm" / "name") == name) return it->path().filename().string();
    }
  }
  return std::nullopt;
}

std::string network_protocol(std::string_view fstype) {
  if (fstype == "nfs" || fstype == "nfs4") return "NFS";
  if (fstype == "cifs" || fstype == "smb3" || fstype == "smbfs") return "SMB";
  if (fstype == "fuse.sshfs" || fstype == "sshfs") return "SSHFS";
  std::string_view name = fstype;
  // Other types lose the "fuse." prefix and are put in capitals: "fuse.rclone" becomes "RCLONE".
  if (name.starts_with("fuse.")) name.remove_prefix(5);
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper;
}

// The first match wins, so the order matters: a device path with both "/usb" and "/ata" in it
// reports "USB". The device tree and the kernel name are asked before udev, whose ID_BUS is only
// the fallback. An unrecognised bus gives nullopt and no line in the report.
std::optional<std::string> disk_protocol(const DiskRoots& roots, const std::string& disk, const Properties& props) {
  const std::string where = device_path(roots, disk);
  if (where.find("/usb") != std::string::npos) return "USB";
  if (disk.starts_with("nvme") || where.find("/nvme") != std::string::npos) return "NVMe";
  if (where.find("/virtio") != std::string::npos || disk.starts_with("vd")) return "Virtio";
  if (where.find("/ata") != std::string::npos) return "SATA";
  if (disk.starts_with("mmcblk")) return "SD";
  if (disk.starts_with("loop")) return "Disk Image";
  if (auto bus = property(props, "ID_BUS")) {
    if (*bus == "ata") return "SATA";
    if (*bus == "usb") return "USB";
    if (*bus == "nvme") return "NVMe";
    if (*bus == "scsi") return "SCSI";
  }
  return std::nullopt;
}

std::optional<std::string> disk_model(const DiskRoots& roots, const std::string& disk, const Properties& props) {
  if (auto model = first_line(block_dir(roots, disk) / "device" / "model")) return model;
  if (auto model = encoded_property(props, "ID_MODEL")) {
    // The plain ID_MODEL carries underscores in place of blanks. With an encoded value present the
    // underscores may be real, so they are left alone.
    if (!property(props, "ID_MODEL_ENC")) std::replace(model->begin(), model->end(), '_', ' ');
    return model;
  }
  return std::nullopt;
}

// Collects the report text. Missing or empty values are dropped in add(), so callers can pass a
// lookup's result straight in. Newlines go between lines, not after the last.
class Lines {
 public:
  void add(std::string_view key, const std::optional<std::string>& value) {
    if (!value || value->empty()) return;
    if (!text_.empty()) text_ += '\n';
    text_ += key;
    text_ += ": ";
    text_ += *value;
  }
  // Moves the text out, so it belongs after the last add().
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

// Turns "My\x20Disk" into "My Disk". A backslash that does not start a full "\xNN" is copied
// unchanged.
std::string decode_udev_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      // Both digits were checked above, so stoi has a valid number of at most 255 and cannot
      // throw.
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string partition_type_name(std::string_view type) {
  // Keys must be lower case, as the input is lowered before the comparison. The array size has to
  // match the list: a larger one would leave empty pairs at the end, and an empty type would match
  // them.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kNames = {{
      {"0fc63daf-8483-4772-8e79-3d69d8477de4", "Linux filesystem"},
      {"4f68bce3-e8cd-4db1-96e7-fbcaf984b709", "Linux root (x86-64)"},
      {"933ac7e1-2eb4-4f13-b844-0e14e2aef915", "Linux home"},
      {"e6d6d379-f507-44c2-a23c-238f2a3df928", "Linux LVM"},
      {"a19d880f-05fc-4d3b-a006-743f0f84911e", "Linux RAID"},
      {"0657fd6d-a4ab-43c4-84e5-0933c84b4f4f", "Linux swap"},
      {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "EFI System"},
      {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", "Microsoft basic data"},
      {"0x83", "Linux"},
      {"0x82", "Linux swap"},
      {"0x8e", "Linux LVM"},
      {"0xfd", "Linux raid autodetect"},
      {"0x7", "HPFS/NTFS/exFAT"},
      {"0xb", "W95 FAT32"},
      {"0xc", "W95 FAT32 (LBA)"},
      {"0xef", "EFI (FAT-12/16/32)"},
  }};
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [key, name] : kNames) {
    if (lower == key) return std::string(name);
  }
  // An unknown type is returned in its own spelling, not the lowered one.
  return std::string(type);
}

// The two failures carry different codes, so a caller can tell an unreadable table from a path
// that no mount holds.
common::Result<VolumeReport> volume_report(const DiskRoots& roots, const fs::path& resolved, std::uint64_t device) {
  auto mounts = read_mount_table(roots);
  if (!mounts) return common::fail(mounts.error().message, std::string(kMountTableUnreadable));
  const MountEntry* mount = mount_for_path(*mounts, resolved, device);
  if (mount == nullptr) return common::fail("no mount holds " + resolved.string(), std::string(kNoMount));

  VolumeReport out;
  out.device_node = mount->source;
  out.network = is_network_fstype(mount->fstype);
  Lines lines;
  lines.add("Device Node", mount->source);
  lines.add("Mount Point", mount->mount_point);
  lines.add("File System Personality", mount->fstype);
  if (out.network) lines.add("Protocol", network_protocol(mount->fstype));

  // Mounts such as tmpfs have no block device and end with the general lines alone.
  if (auto block = block_device_of(roots, *mount); block && !out.network) {
    out.block_device = true;
    const Properties volume_props = udev_properties(roots, *block);
    lines.add("Device Identifier", *block);
    lines.add("Volume Name", encoded_property(volume_props, "ID_FS_LABEL"));
    lines.add("Volume UUID", property(volume_props, "ID_FS_UUID"));

    // Down through dm/md devices to the partition and the disk below.
    const std::vector<std::string> parts = slaves(roots, *block);
    std::string lowest = *block;
    std::optional<std::string> partition;
    if (is_partition(roots, lowest)) partition = lowest;
    // With "dm-0" on "sda3", lowest moves to "sda3", which becomes the partition, and the loop
    // stops there as nothing lies below. Only the first device by name is followed at each level,
    // and the partition nearest the top is kept. The bound of 8 levels guarantees an end.
    for (int depth = 0; depth < 8; ++depth) {
      auto below = slaves(roots, lowest);
      if (below.empty()) break;
      lowest = below.front();
      if (!partition && is_partition(roots, lowest)) partition = lowest;
    }
    if (partition) {
      const Properties part_props = udev_properties(roots, *partition);
      if (auto type = property(part_props, "ID_PART_ENTRY_TYPE"))
        lines.add("Partition Type", partition_type_name(*type));
      lines.add("Disk / Partition UUID", property(part_props, "ID_PART_ENTRY_UUID"));
    }
    // Lists all devices directly under the mounted one, whereas the descent above followed only
    // the first.
    if (!parts.empty()) lines.add("APFS Container", fmt::format("{}", fmt::join(parts, ", ")));

    const std::string disk = disk_of(roots, lowest);
    const Properties disk_props = udev_properties(roots, disk);
    const auto protocol = disk_protocol(roots, disk, disk_props);
    lines.add("Protocol", protocol);
    lines.add("Device / Media Name", disk_model(roots, disk, disk_props));
    // An unknown protocol is an empty optional, which compares unequal to "USB" and so gives
    // "Internal".
    lines.add("Device Location", std::string(protocol == "USB" ? "External" : "Internal"));
    if (auto removable = first_line(block_dir(roots, disk) / "removable")) {
      lines.add("Removable Media", std::string(*removable == "1" ? "Removable" : "Fixed"));
    }
    // The flag is inverted: "0" means no spinning parts, hence "Yes". Without the file the line is
    // left out.
    if (auto rotational = first_line(block_dir(roots, disk) / "queue" / "rotational")) {
      lines.add("Solid State", std::string(*rotational == "0" ? "Yes" : "No"));
    }
  }
  out.report = lines.take();
  return out;
}

}  // namespace platform::disk
