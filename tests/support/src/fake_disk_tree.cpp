/*
 * Builds a folder tree that imitates what Linux shows about disks in /proc, /sys and udev's
 * database, so that code reading them can be tested without the hardware. add_block writes a
 * device's folder, attributes, links and udev record; add_mount adds a line to mountinfo. The map
 * folders_ remembers each device's folder by name, and partitions and slaves are placed through
 * it, so a disk has to be added before whatever refers to it. add_sample_volumes uses both calls
 * to lay out a set of disks and mounts.
 */
#include "test_support/fake_disk_tree.h"

#include <fstream>

namespace test_support {

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and replaces a file that is already there.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A relative link from the folder of `link` to `target`, as sysfs has them.
void relative_link(const fs::path& target, const fs::path& link) {
  // From sys/class/block, the link to sys/devices/virtual/block/dm-0 reads
  // ../../devices/virtual/block/dm-0, so it stays inside the fake tree wherever that lies. An
  // existing link makes this throw, so a block can be added only once.
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(target.lexically_relative(link.parent_path()), link);
}

}  // namespace

FakeDiskTree::FakeDiskTree(fs::path root) : root_(std::move(root)) {
  fs::create_directories(proc() / "self");
  fs::create_directories(sys() / "class" / "block");
  fs::create_directories(sys() / "dev" / "block");
  fs::create_directories(udev() / "data");
  // An empty mountinfo stands for a machine with nothing mounted; add_mount appends to it.
  write_file(proc() / "self" / "mountinfo", "");
}

// Relative to sys/devices, ready for use as a partition's parent. Throws std::out_of_range for a
// name not added yet.
std::string FakeDiskTree::folder_of(const std::string& name) const { return folders_.at(name); }

void FakeDiskTree::add_block(const Block& block) {
  // A partition's parent is its disk's folder, so sda1 ends up inside sda, as in the real sysfs.
  const std::string folder = block.parent + "/" + block.name;
  folders_[block.name] = folder;
  const fs::path dir = sys() / "devices" / folder;
  fs::create_directories(dir);
  write_file(dir / "dev", block.dev + "\n");
  // The key may contain folders, such as "queue/rotational"; write_file makes them.
  for (const auto& [file, text] : block.attrs) write_file(dir / file, text + "\n");
  for (const auto& slave : block.slaves) relative_link(sys() / "devices" / folders_.at(slave), dir / "slaves" / slave);
  relative_link(dir, sys() / "class" / "block" / block.name);
  relative_link(dir, sys() / "dev" / "block" / block.dev);
  std::string data;
  // udev's database has one "E:KEY=value" line per property, in a file named after the device
  // number: b8:1 for 8:1. A block without properties gets an empty file.
  for (const auto& [key, value] : block.udev) data += "E:" + key + "=" + value + "\n";
  write_file(udev() / "data" / ("b" + block.dev), data);
}

void FakeDiskTree::add_mount(const std::string& dev, const std::string& mount_point, const std::string& fstype,
                             const std::string& source) {
  std::ofstream out(proc() / "self" / "mountinfo", std::ios::binary | std::ios::app);
  const int id = next_mount_id_++;
  // With id N, sda1 gives "N 1 8:1 / <mount point> rw,relatime shared:N - xfs /dev/sda1 rw".
  // Fields are split at spaces, so a mount point containing one has to be passed in already
  // escaped, as \040.
  out << id << " 1 " << dev << " / " << mount_point << " rw,relatime shared:" << id << " - " << fstype << " " << source
      << " rw\n";
}

// `base` is put before every mount point, so the mounts can lie in a folder the test owns.
void FakeDiskTree::add_sample_volumes(const std::string& base) {
  const std::string pci = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
  add_block({.name = "nvme0n1",
             .dev = "259:0",
             .parent = pci,
             .attrs = {{"queue/rotational", "0"}, {"removable", "0"}, {"device/model", "Samsung SSD 980 PRO 1TB  "}}});
  // Only the disk above has the rotational, removable and model files; for a partition they are
  // found by going up to the parent folder.
  add_block({.name = "nvme0n1p2",
             .dev = "259:2",
             .parent = folder_of("nvme0n1"),
             .attrs = {{"partition", "2"}},
             .udev = {{"ID_FS_LABEL", "Music"},
                      {"ID_FS_UUID", "0b7e2f1c-5d2a-4c3e-9f10-2a6b1d9e8c71"},
                      {"ID_PART_ENTRY_TYPE", "0fc63daf-8483-4772-8e79-3d69d8477de4"},
                      {"ID_PART_ENTRY_UUID", "6a1f0c2e-88b4-4f0e-a1d2-3c4b5a697887"}}});
  add_mount("259:2", base + "/media/nvme", "ext4", "/dev/nvme0n1p2");

  add_block({.name = "sda",
             .dev = "8:0",
             .parent = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block",
             .attrs = {{"queue/rotational", "0"}, {"removable", "0"}, {"device/model", "CT1000MX500SSD1"}}});
  // The plain label has an underscore where the encoded one has \x20, a space, so only
  // ID_FS_LABEL_ENC gives the real name. The doubled backslash writes a literal \x20 into the
  // file.
  add_block({.name = "sda1",
             .dev = "8:1",
             .parent = folder_of("sda"),
             .attrs = {{"partition", "1"}},
             .udev = {{"ID_FS_LABEL", "Media_Drive"},
                      {"ID_FS_LABEL_ENC", "Media\\x20Drive"},
                      {"ID_FS_UUID", "5f0c9a3e-1b2d-4e6f-8a7b-9c0d1e2f3a4b"},
                      {"ID_PART_ENTRY_TYPE", "0x83"},
                      {"ID_PART_ENTRY_UUID", "1b2c3d4e-01"}}});
  add_mount("8:1", base + "/srv/sata", "xfs", "/dev/sda1");

  // This disk has no device/model file; its model is in the udev record alone, with two spaces
  // inside and two at the end of the encoded form.
  add_block(
      {.name = "sdb",
       .dev = "8:16",
       .parent = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block",
       .attrs = {{"queue/rotational", "1"}, {"removable", "1"}},
       .udev = {
           {"ID_BUS", "usb"}, {"ID_MODEL", "Expansion_Desk"}, {"ID_MODEL_ENC", "Expansion\\x20\\x20Desk\\x20\\x20"}}});
  add_block({.name = "sdb1",
             .dev = "8:17",
             .parent = folder_of("sdb"),
             .attrs = {{"partition", "1"}},
             .udev = {{"ID_FS_LABEL", "BACKUP"}, {"ID_FS_UUID", "64A1-9F2C"}, {"ID_PART_ENTRY_TYPE", "0x7"}}});
  add_mount("8:17", base + "/media/usb", "exfat", "/dev/sdb1");

  add_block({.name = "nvme1n1",
             .dev = "259:4",
             .parent = "pci0000:00/0000:00:1c.4/0000:3e:00.0/nvme/nvme1",
             .attrs = {{"queue/rotational", "0"}, {"removable", "0"}, {"device/model", "WD_BLACK SN850X 2000GB"}}});
  // An encrypted partition that is not mounted itself. Its type is the same GUID as that of
  // nvme0n1p2, but in capitals, so a comparison has to ignore case.
  add_block({.name = "nvme1n1p3",
             .dev = "259:7",
             .parent = folder_of("nvme1n1"),
             .attrs = {{"partition", "3"}},
             .udev = {{"ID_FS_TYPE", "crypto_LUKS"},
                      {"ID_PART_ENTRY_TYPE", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
                      {"ID_PART_ENTRY_UUID", "9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4"}}});
  // The opened volume lies under virtual/block, and only its slaves link leads to the hardware:
  // dm-0 to nvme1n1p3, whose parent folder is nvme1n1. The mount source below uses the name from
  // dm/name.
  add_block({.name = "dm-0",
             .dev = "253:0",
             .parent = "virtual/block",
             .attrs = {{"dm/name", "luks-7f3a"}, {"queue/rotational", "0"}, {"removable", "0"}},
             .udev = {{"ID_FS_LABEL", "home"}, {"ID_FS_UUID", "c3d4e5f6-a7b8-49c0-8d1e-2f3a4b5c6d7e"}},
             .slaves = {"nvme1n1p3"}});
  add_mount("253:0", base + "/home/crypt", "ext4", "/dev/mapper/luks-7f3a");

  add_block({.name = "sdc",
             .dev = "8:32",
             .parent = "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block",
             .attrs = {{"queue/rotational", "1"}, {"removable", "0"}, {"device/model", "ST4000DM004-2CV1"}}});
  add_block({.name = "sdc2",
             .dev = "8:34",
             .parent = folder_of("sdc"),
             .attrs = {{"partition", "2"}},
             .udev = {{"ID_FS_LABEL", "pool"}, {"ID_FS_UUID", "e1f2a3b4-c5d6-4e7f-8091-a2b3c4d5e6f7"}}});
  // The mount's number 0:9045 differs from the partition's 8:34 and has no entry in sys/dev/block,
  // as with a real btrfs; only the source /dev/sdc2 leads to the disk.
  add_mount("0:9045", base + "/mnt/pool", "btrfs", "/dev/sdc2");

  // The last four mounts have no block device at all: two network shares, a FUSE mount and a file
  // system in memory.
  add_mount("0:9050", base + "/mnt/nas", "nfs4", "nas:/export/music");
  add_mount("0:9051", base + "/mnt/smb", "cifs", "//nas/share");
  add_mount("0:9052", base + "/mnt/ssh", "fuse.sshfs", "user@host:/music");
  add_mount("0:9053", base + "/mnt/ram", "tmpfs", "tmpfs");
}

}  // namespace test_support
