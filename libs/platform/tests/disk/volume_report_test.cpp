// The mount table and the volume reports, on fake trees of the system's facts.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "platform/disk/mount_table.h"
#include "platform/disk/volume_report.h"
#include "test_support/fake_disk_tree.h"
#include "test_support/temp_dir.h"

namespace {

using namespace platform::disk;

// Six lines go in and three come out: a line that does not parse is dropped and the rest are still
// read. "short line" has too few fields, "x:y" is not a device number, and the last line has no
// lone "-" before the file system type. The tags before that dash vary in number, none on the
// first line and "shared:5 master:1" on the second, so the type and source must be found from the
// dash and not by a fixed field index.
TEST(MountTable, ParsesMountinfoLines) {
  // "\\040" in this literal is the four characters \040 in the text, the octal escape for a space;
  // \134 is a backslash. Fields are separated by spaces, so the escapes may be decoded only after
  // splitting, or "/tmp/with space" would break into two fields.
  const std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
      "66 46 0:40 / /tmp/with\\040space rw,relatime shared:5 master:1 - tmpfs my\\134tmp rw,size=8192k\n"
      "short line\n"
      "70 27 x:y / /bad rw - ext4 /dev/x rw\n"
      "71 27 0:41 /sub /srv/bind rw,relatime - btrfs /dev/sdc2 rw,subvol=/sub\n"
      "72 27 0:42 / /no/dash rw,relatime shared:1 ext4 /dev/y rw\n";
  auto mounts = parse_mountinfo(text);
  struct Row {
    std::uint32_t major, minor;
    std::string root, mount_point, fstype, source;
  };
  const std::vector<Row> expected = {
      {254, 0, "/", "/", "ext4", "/dev/vda"},
      {0, 40, "/", "/tmp/with space", "tmpfs", "my\\tmp"},
      {0, 41, "/sub", "/srv/bind", "btrfs", "/dev/sdc2"},
  };
  // The loop below indexes mounts by the expected rows, so a wrong count has to end the test here.
  ASSERT_EQ(mounts.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].mount_point);
    EXPECT_EQ(mounts[i].major, expected[i].major);
    EXPECT_EQ(mounts[i].minor, expected[i].minor);
    EXPECT_EQ(mounts[i].root, expected[i].root);
    EXPECT_EQ(mounts[i].mount_point, expected[i].mount_point);
    EXPECT_EQ(mounts[i].fstype, expected[i].fstype);
    EXPECT_EQ(mounts[i].source, expected[i].source);
  }
}

// A mount holds a path when its mount point is a prefix made of whole components, and the longest
// such prefix wins. "/home/u/nas/music" fits "/", "/home" and "/home/u/nas" and gets the last;
// "/home/u/nasty" shares only letters with "nas" and stays with "/home".
TEST(MountTable, MountForPathTable) {
  // Two pairs matter here: entries 1 and 6 share device 8:1 at different mount points, and entries
  // 4 and 5 share the mount point /dev/shm with different devices.
  const auto mounts = parse_mountinfo(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:2 / /home rw - ext4 /dev/sda2 rw\n"
      "3 1 0:30 / /home/u/nas rw - nfs4 nas:/x rw\n"
      "4 1 0:31 / /dev/shm rw - tmpfs tmpfs rw\n"
      "5 1 0:32 / /dev/shm rw - tmpfs tmpfs rw\n"
      "6 1 8:1 /srv /mnt/bind rw - ext4 /dev/sda1 rw\n");
  struct Row {
    const char* path;
    // With a device number, mounts of that device which hold the path come first, and path length
    // decides alone only if there are none. For "/home/u/x" and 8:1, /mnt/bind does not hold the
    // path, so "/" wins over the longer "/home".
    std::optional<std::uint64_t> device;
    const char* mount_point;  // nullptr: none
    const char* source;
  };
  const std::vector<Row> rows = {
      {"/home/u/music", std::nullopt, "/home", "/dev/sda2"},
      {"/home/u/nas/music", std::nullopt, "/home/u/nas", "nas:/x"},
      {"/home/u/nasty", std::nullopt, "/home", "/dev/sda2"},              // whole components only
      {"/home/u/nas/", std::nullopt, "/home/u/nas", "nas:/x"},            // a trailing separator
      {"/home/u/./nas/../nas/a", std::nullopt, "/home/u/nas", "nas:/x"},  // taken lexically
      {"/etc", std::nullopt, "/", "/dev/sda1"},
      {"/dev/shm/x", std::nullopt, "/dev/shm", "tmpfs"},  // the later of two stacked mounts
      {"/dev/shm/x", ::makedev(0, 31), "/dev/shm", "tmpfs"},
      {"/home/u/x", ::makedev(8, 1), "/", "/dev/sda1"},      // same device beats a longer prefix
      {"/home/u/x", ::makedev(9, 9), "/home", "/dev/sda2"},  // no device match: longest prefix
      {"relative", std::nullopt, nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // A relative path gives null although "/" is mounted, so callers have to check before using
    // the result.
    const MountEntry* m = mount_for_path(mounts, row.path, row.device);
    if (row.mount_point == nullptr) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mount_point, row.mount_point);
    EXPECT_EQ(m->source, row.source);
  }
  // Of the two stacked /dev/shm mounts, the device number picks.
  EXPECT_EQ(mount_for_path(mounts, "/dev/shm/x", ::makedev(0, 31))->minor, 31u);
  // Minor numbers are compared because both entries have the same mount point and source, which
  // the table above cannot tell apart. Without a device the entry listed last, 0:32, is taken.
  EXPECT_EQ(mount_for_path(mounts, "/dev/shm/x")->minor, 32u);
}

// Neither a prefix nor the word fuse is enough: "nfsd" starts like "nfs" but is no network mount,
// and of the FUSE types "fuse.sshfs" counts while "fuse" and "fuse.velmora" do not.
TEST(MountTable, NetworkFileSystems) {
  for (const char* fstype : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs", "ceph", "9p"}) {
    EXPECT_TRUE(is_network_fstype(fstype)) << fstype;
  }
  for (const char* fstype : {"ext4", "btrfs", "tmpfs", "fuse", "fuse.velmora", "nfsd", ""}) {
    EXPECT_FALSE(is_network_fstype(fstype)) << fstype;
  }
}

TEST(VolumeReport, SampleMachineTable) {
  test_support::TempDir dir;
  test_support::FakeDiskTree tree(dir / "fake");
  // The expected reports spell this prefix out in their mount points, so the two must change
  // together.
  const std::string base = "/base";
  tree.add_sample_volumes(base);
  const DiskRoots roots{.proc = tree.proc(), .sys = tree.sys(), .udev = tree.udev()};

  struct Row {
    std::string folder;
    // Compared as a whole, so the order of the lines, the left-out lines and the missing newline
    // at the end are all part of the check.
    std::string report;
    bool block_device;
    // Not the opposite of block_device: the tmpfs row is false for both.
    bool network;
  };
  // A fact that is not known leaves its line out instead of printing an empty value: sdb1 has no
  // partition UUID line, sdc2 no partition type, and tmpfs not even a protocol. For the encrypted
  // volume the identifier is the mapped device dm-0, while the container line names the partition
  // beneath it, nvme1n1p3, and the protocol and media name are still those of a physical disk.
  const std::vector<Row> rows = {
      {"/media/nvme/Music",
       "Device Node: /dev/nvme0n1p2\nMount Point: /base/media/nvme\nFile System Personality: ext4\n"
       "Device Identifier: nvme0n1p2\nVolume Name: Music\nVolume UUID: 0b7e2f1c-5d2a-4c3e-9f10-2a6b1d9e8c71\n"
       "Partition Type: Linux filesystem\nDisk / Partition UUID: 6a1f0c2e-88b4-4f0e-a1d2-3c4b5a697887\n"
       "Protocol: NVMe\nDevice / Media Name: Samsung SSD 980 PRO 1TB\nDevice Location: Internal\n"
       "Removable Media: Fixed\nSolid State: Yes",
       true, false},
      {"/srv/sata",
       "Device Node: /dev/sda1\nMount Point: /base/srv/sata\nFile System Personality: xfs\n"
       "Device Identifier: sda1\nVolume Name: Media Drive\nVolume UUID: 5f0c9a3e-1b2d-4e6f-8a7b-9c0d1e2f3a4b\n"
       "Partition Type: Linux\nDisk / Partition UUID: 1b2c3d4e-01\nProtocol: SATA\n"
       "Device / Media Name: CT1000MX500SSD1\nDevice Location: Internal\nRemovable Media: Fixed\nSolid State: Yes",
       true, false},
      {"/media/usb/a/b",
       "Device Node: /dev/sdb1\nMount Point: /base/media/usb\nFile System Personality: exfat\n"
       "Device Identifier: sdb1\nVolume Name: BACKUP\nVolume UUID: 64A1-9F2C\nPartition Type: HPFS/NTFS/exFAT\n"
       "Protocol: USB\nDevice / Media Name: Expansion  Desk\nDevice Location: External\n"
       "Removable Media: Removable\nSolid State: No",
       true, false},
      {"/home/crypt",
       "Device Node: /dev/mapper/luks-7f3a\nMount Point: /base/home/crypt\nFile System Personality: ext4\n"
       "Device Identifier: dm-0\nVolume Name: home\nVolume UUID: c3d4e5f6-a7b8-49c0-8d1e-2f3a4b5c6d7e\n"
       "Partition Type: Linux filesystem\nDisk / Partition UUID: 9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4\n"
       "APFS Container: nvme1n1p3\nProtocol: NVMe\nDevice / Media Name: WD_BLACK SN850X 2000GB\n"
       "Device Location: Internal\nRemovable Media: Fixed\nSolid State: Yes",
       true, false},
      {"/mnt/pool/x",
       "Device Node: /dev/sdc2\nMount Point: /base/mnt/pool\nFile System Personality: btrfs\n"
       "Device Identifier: sdc2\nVolume Name: pool\nVolume UUID: e1f2a3b4-c5d6-4e7f-8091-a2b3c4d5e6f7\n"
       "Protocol: SATA\nDevice / Media Name: ST4000DM004-2CV1\nDevice Location: Internal\n"
       "Removable Media: Fixed\nSolid State: No",
       true, false},
      {"/mnt/nas",
       "Device Node: nas:/export/music\nMount Point: /base/mnt/nas\nFile System Personality: nfs4\nProtocol: NFS",
       false, true},
      {"/mnt/smb/Velmora",
       "Device Node: //nas/share\nMount Point: /base/mnt/smb\nFile System Personality: cifs\nProtocol: SMB", false,
       true},
      {"/mnt/ssh",
       "Device Node: user@host:/music\nMount Point: /base/mnt/ssh\nFile System Personality: fuse.sshfs\n"
       "Protocol: SSHFS",
       false, true},
      {"/mnt/ram", "Device Node: tmpfs\nMount Point: /base/mnt/ram\nFile System Personality: tmpfs", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    // Every row passes the same device 1:1 yet expects a different mount, so here the folder's
    // path decides.
    auto report = volume_report(roots, base + row.folder, ::makedev(1, 1));
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->report, row.report);
    // "Device Node: " is 13 characters long, so the node runs from index 13 to the first newline.
    // In the first row that newline is at 27, which leaves 27 - 13 = 14 characters,
    // "/dev/nvme0n1p2".
    EXPECT_EQ(report->device_node, row.report.substr(13, row.report.find('\n') - 13));
    EXPECT_EQ(report->block_device, row.block_device);
    EXPECT_EQ(report->network, row.network);
  }

  // Nothing mounted above the path; the table cannot be read.
  auto none = volume_report(roots, "/elsewhere", 0);
  ASSERT_FALSE(none);
  // The kind separates a readable table without a fitting mount from a table that could not be
  // read, checked next.
  EXPECT_EQ(none.error().kind, kNoMount);
  EXPECT_EQ(none.error().message, "no mount holds /elsewhere");
  auto unreadable = volume_report({.proc = dir / "missing"}, "/x", 0);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, kMountTableUnreadable);
  EXPECT_EQ(unreadable.error().message, "No such file or directory (os error 2)");
}

TEST(VolumeReport, ValueDecoding) {
  struct Row {
    const char* in;
    const char* decoded;
  };
  // Each \xNN becomes one byte, so \xc3\xa9 turns into the two UTF-8 bytes of a single letter. An
  // escape that is cut short or has no hex digits stays in the text as it is.
  for (const auto& row : std::vector<Row>{{"Media\\x20Drive", "Media Drive"},
                                          {"caf\\xc3\\xa9", "caf\xc3\xa9"},
                                          {"a\\x2", "a\\x2"},
                                          {"a\\xzz", "a\\xzz"},
                                          {"plain", "plain"}}) {
    EXPECT_EQ(decode_udev_escapes(row.in), row.decoded) << row.in;
  }
  struct Type {
    const char* in;
    const char* name;
  };
  // GUIDs match in either letter case, and MBR codes are looked up in their 0x form. A code
  // without a name, such as 0x42, is returned unchanged, so the report can still show it.
  for (const auto& row : std::vector<Type>{{"0fc63daf-8483-4772-8e79-3d69d8477de4", "Linux filesystem"},
                                           {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System"},
                                           {"0x83", "Linux"},
                                           {"0xef", "EFI (FAT-12/16/32)"},
                                           {"0x42", "0x42"},
                                           {"", ""}}) {
    EXPECT_EQ(partition_type_name(row.in), row.name) << row.in;
  }
}

}  // namespace
