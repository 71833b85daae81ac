// Probes and details: the text rules, and whole probes over real folders on
// a fake machine's volumes (mount table, sysfs and udev data in a temporary
// tree). Sizes are checked against df.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "commands/storage/drive_detail.h"
#include "commands/storage/drive_probe.h"
#include "common/runtime.h"
#include "test_support/fake_disk_tree.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using namespace velmora::app::commands::storage;
namespace store = velmora::fs::store;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each line is trimmed and its runs of blanks and tabs shrink to one space, but line breaks stay.
// The last line holds two spaces and becomes empty, so the text still ends in two breaks.
TEST(DriveTextRules, NormalisingAndVolumeNames) {
  EXPECT_EQ(normalize_report("  Volume Name:    My   Disk  \n\tProtocol:\tUSB\n\n  "),
            "Volume Name: My Disk\nProtocol: USB\n\n");
  // The name comes back with the space that follows the colon, so a caller that wants the bare
  // name has to trim it.
  EXPECT_EQ(find_volume_name("Volume Name: Music"), " Music");
  // A label repeated straight after itself is skipped as well and does not become part of the
  // name.
  EXPECT_EQ(find_volume_name("Volume Name:Volume Name: Music"), " Music");
  // A label with nothing after it gives an empty string.
  EXPECT_EQ(find_volume_name("Volume Name:"), "");
}

// The rows pin which clue wins when a report holds several. Removable media makes an SMB volume
// External and not Network, and NVMe in the media name gives the Nvme tier although the protocol
// is USB. A report without any clue, such as the error text in the last row, falls back to
// Internal and Hdd.
TEST(DriveTextRules, LocationAndSpeedTable) {
  struct Row {
    const char* report;
    // Whether the mount is known to be a network one from outside the text. The NFS row is
    // recognised by its protocol with this unset, while the SSHFS row sets it.
    bool network;
    DriveLocation location;
    store::SpeedTier speed;
  };
  const std::vector<Row> rows = {
      {"Protocol: NVMe\nSolid State: Yes", false, DriveLocation::Internal, store::SpeedTier::Nvme},
      {"Protocol: SATA\nSolid State: Yes", false, DriveLocation::Internal, store::SpeedTier::Ssd},
      {"Protocol: SATA\nSolid State: No", false, DriveLocation::Internal, store::SpeedTier::Hdd},
      {"Protocol: USB\nDevice Location: External\nSolid State: No", false, DriveLocation::External,
       store::SpeedTier::Hdd},
      {"Removable Media: Removable\nProtocol: SMB", false, DriveLocation::External, store::SpeedTier::Hdd},
      {"Protocol: NFS", false, DriveLocation::Network, store::SpeedTier::Hdd},
      {"Protocol: SSHFS", true, DriveLocation::Network, store::SpeedTier::Hdd},
      {"Device / Media Name: RTL9210 NVMe\nProtocol: USB", false, DriveLocation::Internal, store::SpeedTier::Nvme},
      {"Protocol: PCI-Express", false, DriveLocation::Internal, store::SpeedTier::Nvme},
      {"Could not find disk: /dev/x", false, DriveLocation::Internal, store::SpeedTier::Hdd},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.report);
    EXPECT_EQ(location_from_report(row.report, row.network), row.location);
    // The tier is read from the text alone; only the location also takes the network flag.
    EXPECT_EQ(speed_from_report(row.report), row.speed);
  }
}

// The result is the smaller of the free space and what the limit leaves after the used space,
// where used is total minus free and neither subtraction goes below zero. With total 500 GB, free
// 450 GB and a limit of 100 GB, 50 GB are used, 50 GB of the limit remain, and min(450, 50) gives
// 50 GB.
TEST(DriveTextRules, FreeBytesCapTable) {
  constexpr std::uint64_t GB = 1000ull * 1000 * 1000;
  struct Row {
    std::uint64_t total, free;
    // No value means no limit. Zero is a real limit that leaves nothing free, as the last row
    // shows.
    std::optional<std::uint64_t> limit;
    std::uint64_t capped;
  };
  const std::vector<Row> rows = {
      {500 * GB, 350 * GB, 100 * GB, 0},        // 150 GB used, beyond the limit
      {500 * GB, 450 * GB, 100 * GB, 50 * GB},  // 50 GB used
      {500 * GB, 350 * GB, std::nullopt, 350 * GB},
      {500 * GB, 350 * GB, 1000 * GB, 350 * GB},  // the volume is the smaller room
      {0, 10, 5, 5},                              // free above total: nothing counts as used
      {100, 40, 0, 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(cap_free_bytes(row.total, row.free, row.limit), row.capped) << row.total << " " << row.free;
  }
}

// Each report line here tests one rule. The empty first Volume Name line decides, so the later
// name is ignored and the field is null. The Protocol label inside the Note line does not count.
// An empty media name does not keep the model from being taken from Device Model.
TEST(DriveTextRules, DetailValueTable) {
  // The report is normalised before it is parsed, which is why the model is expected with single
  // spaces.
  const std::string report = normalize_report(
      "Device / Media Name:\n"
      "Device Model:   Fast   Disk  2\n"
      "Volume Name:\n"
      "Volume Name: Later\n"
      "Note: Protocol: USB\n"
      "Disk / Partition UUID: 1234\n");
  const DriveDetail d = detail_from_report(report, "/dev/sdx1");
  // Comparing the whole text also pins the order of the keys and that unknown fields are written
  // as null, not left out.
  EXPECT_EQ(
      to_json(d).dump(),
      R"({"volumeName":null,"filesystem":null,"partitionType":null,"protocol":null,"deviceModel":"Fast Disk 2","deviceNode":"/dev/sdx1","diskUuid":"1234","smartStatus":null,"container":null})");
  EXPECT_EQ(report_value(report, "Media Name:"), std::nullopt);  // only at the start of a line
}

// A fake machine whose nine volumes are mounted over real folders.
struct SampleMachine {
  // Members are built in the order they are declared and destroyed in reverse. The folder must
  // stay first, because the tree and the base path are made from it and use it until they are
  // gone.
  test_support::TempDir dir;
  test_support::FakeDiskTree tree{dir / "fake"};
  fs::path base = dir / "m";
  // Built from the fake tree's roots, so that volume names, models and protocols do not depend on
  // the disks of the computer running the tests.
  std::shared_ptr<platform::disk::DiskLayer> disk;
  platform::disk::FsWatchdog watchdog;

  SampleMachine()
      : disk(platform::disk::linux_disk_layer({.proc = tree.proc(), .sys = tree.sys(), .udev = tree.udev()})),
        watchdog(platform::disk::DiskRoots{.proc = tree.proc()}) {
    // The mount points are written under the base folder, so the paths in the fake mount table
    // match the folders created below.
    tree.add_sample_volumes(base.string());
    for (const char* mount : {"media/nvme", "srv/sata", "media/usb", "home/crypt", "mnt/pool", "mnt/nas", "mnt/smb",
                              "mnt/ssh", "mnt/ram"}) {
      // These are plain folders in the temporary directory; only the fake table calls them mounts.
      // Their sizes are therefore those of the one real file system beneath them.
      fs::create_directories(base / mount / "Velmora");
    }
  }
  store::Drive drive(const std::string& id, const std::string& folder) const {
    store::Drive d = store::new_drive_record(id, base / folder / "Velmora");
    // A label unlike any volume name shows in the results whether the probe used the volume's name
    // or fell back to the drive's own label.
    d.label = "label " + id;
    return d;
  }
};

// df's size and available space of a folder, in bytes.
std::pair<std::uint64_t, std::uint64_t> df_bytes(const fs::path& path) {
  // The columns come in the order asked for, size and then available, which is the order they are
  // read in below.
  auto df = test_support::run({"df", "-k", "--output=size,avail", path.string()});
  // This has to be EXPECT, since a fatal ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(df.exit_code, 0) << df.err;
  // Skips the header line, so that the first thing read is a number.
  std::istringstream in(df.out.substr(df.out.find('\n') + 1));
  std::uint64_t size = 0, avail = 0;
  in >> size >> avail;
  // With -k the numbers are blocks of 1024 bytes, so 1000 blocks become 1,024,000 bytes.
  return {size * 1024, avail * 1024};
}

TEST(ProbeDrives, SampleMachineTable) {
  SampleMachine m;
  common::Runtime runtime;
  struct Row {
    std::string folder;
    // A tier already stored wins over what the probe finds: home/crypt lies on an NVMe disk but
    // stays ssd. Unknown lets the probe decide, and it remains unknown for the NFS and tmpfs
    // mounts.
    store::SpeedTier stored_tier;
    std::optional<std::uint64_t> limit;
    bool enabled;
    // expected
    std::string label;
    std::string speed;
    std::string location;
    std::optional<std::string> volume;
    bool available;
    std::string free;  // "df": df's available bytes, "0", or "limit" (the limit is what is left)
  };
  // Ten drives go in and nine statuses come out, as the disabled one is dropped. The limit of one
  // byte on srv/sata is already passed by what the real file system holds, so its free space is 0.
  const std::vector<Row> rows = {
      {"media/nvme", store::SpeedTier::Unknown, std::nullopt, true, "Music", "nvme", "internal", "Music", true, "df"},
      {"srv/sata", store::SpeedTier::Unknown, 1, true, "Media Drive", "ssd", "internal", "Media Drive", true, "0"},
      {"media/usb", store::SpeedTier::Unknown, std::nullopt, true, "BACKUP", "hdd", "external", "BACKUP", true, "df"},
      {"home/crypt", store::SpeedTier::Ssd, std::nullopt, true, "home", "ssd", "internal", "home", true, "df"},
      {"mnt/pool", store::SpeedTier::Unknown, std::nullopt, true, "pool", "hdd", "internal", "pool", true, "df"},
      {"mnt/nas", store::SpeedTier::Unknown, std::nullopt, true, "label 5", "unknown", "network", std::nullopt, true,
       "df"},
      {"mnt/smb", store::SpeedTier::Unknown, std::nullopt, false, "", "", "", std::nullopt, false, ""},  // disabled
      {"mnt/ssh", store::SpeedTier::Hdd, std::nullopt, true, "label 7", "hdd", "network", std::nullopt, true, "df"},
      {"mnt/ram", store::SpeedTier::Unknown, std::nullopt, true, "label 8", "unknown", "internal", std::nullopt, true,
       "df"},
      {"gone", store::SpeedTier::Nvme, std::nullopt, true, "label 9", "nvme", "unknown", std::nullopt, false, "0"},
  };
  std::vector<store::Drive> drives;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The id is the row's index, so the results can be matched to their rows further down.
    store::Drive d = m.drive(std::to_string(i), rows[i].folder);
    d.speed_tier = rows[i].stored_tier;
    d.max_bytes = rows[i].limit;
    d.enabled = rows[i].enabled;
    d.is_default = i == 0;
    d.color = i == 1 ? std::optional<std::string>("#ab47bc") : std::nullopt;
    drives.push_back(d);
  }
  // Makes sure that the last drive's folder is missing. It must still be reported, as unavailable,
  // with its stored tier and label kept.
  fs::remove_all(m.base / "gone");
  auto results = probe_drives(drives, runtime, m.disk, m.watchdog, 5s);
  ASSERT_TRUE(results) << results.error().message;
  // One df call serves every available row, because all the folders share the temporary
  // directory's file system.
  const auto [df_total, df_avail] = df_bytes(m.dir.path());
  // Index into the results, which moves only for enabled rows. After the disabled row 6 the two
  // indexes differ: row 7 is result 6.
  size_t next = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (!row.enabled) continue;
    SCOPED_TRACE(row.folder);
    // Must be fatal, since the next line would otherwise read past the end of a list that is too
    // short.
    ASSERT_LT(next, results->size());
    const DriveStatus& s = (*results)[next++];
    EXPECT_EQ(s.id, std::to_string(i));  // list order, the disabled drive left out
    EXPECT_EQ(s.label, row.label);
    EXPECT_EQ(s.path, (m.base / row.folder / "Velmora").string());
    EXPECT_EQ(store::to_string(s.speed_tier), row.speed);
    EXPECT_EQ(to_string(s.location), row.location);
    EXPECT_EQ(s.volume_name, row.volume);
    EXPECT_EQ(s.is_default, i == 0);
    EXPECT_EQ(s.available, row.available);
    EXPECT_EQ(s.total_bytes, row.available ? df_total : 0);
    if (row.free == "df") {
      // Other programs may write to the disk between the probe and df, so a gap below 256 MiB is
      // accepted. The casts to signed keep the difference from wrapping when free space has
      // shrunk.
      EXPECT_LT(std::llabs(static_cast<long long>(s.free_bytes) - static_cast<long long>(df_avail)), 256ll << 20);
    } else {
      EXPECT_EQ(s.free_bytes, 0u);
    }
    EXPECT_EQ(s.drive_used_bytes, 0u);
    EXPECT_EQ(s.color, drives[i].color);
  }
  // Catches surplus results, which the loop would not visit.
  EXPECT_EQ(next, results->size());
  // Result 1 is srv/sata, the row with both a limit and a colour. The disabled row comes later and
  // does not shift it.
  EXPECT_EQ(
      to_json((*results)[1]).dump(),
      R"({"id":"1","label":"Media Drive","path":")" + (m.base / "srv/sata/Velmora").string() +
          R"(","speedTier":"ssd","location":"internal","volumeName":"Media Drive","isDefault":false,"available":true,"totalBytes":)" +
          std::to_string(df_total) + R"(,"freeBytes":0,"driveUsedBytes":0,"color":"#ab47bc"})");

  // Nothing to probe.
  EXPECT_TRUE(probe_drives({}, runtime, m.disk, m.watchdog, 5s).value().empty());
}

TEST(DriveDetail, SampleMachineTable) {
  SampleMachine m;
  struct Row {
    std::string folder;
    // Holds only the keys before deviceNode; the keys after it are in the tails table, and the
    // three pieces are joined for the comparison.
    std::string detail;  // the JSON reply, without deviceNode
    std::string device_node;
  };
  const std::vector<Row> rows = {
      {"media/nvme",
       R"("volumeName":"Music","filesystem":"ext4","partitionType":"Linux filesystem","protocol":"NVMe","deviceModel":"Samsung SSD 980 PRO 1TB",)",
       "/dev/nvme0n1p2"},
      {"media/usb",
       R"("volumeName":"BACKUP","filesystem":"exfat","partitionType":"HPFS/NTFS/exFAT","protocol":"USB","deviceModel":"Expansion Desk",)",
       "/dev/sdb1"},
      {"home/crypt",
       R"("volumeName":"home","filesystem":"ext4","partitionType":"Linux filesystem","protocol":"NVMe","deviceModel":"WD_BLACK SN850X 2000GB",)",
       "/dev/mapper/luks-7f3a"},
      {"mnt/nas", R"("volumeName":null,"filesystem":"nfs4","partitionType":null,"protocol":"NFS","deviceModel":null,)",
       "nas:/export/music"},
      {"mnt/ram", R"("volumeName":null,"filesystem":"tmpfs","partitionType":null,"protocol":null,"deviceModel":null,)",
       "tmpfs"},
  };
  // Only home/crypt has a container: its node is the mapper device, while the container names the
  // partition beneath it. A new row needs an entry here too, because at() throws for a folder it
  // does not find.
  const std::map<std::string, std::string> tails = {
      {"media/nvme", R"("diskUuid":"0b7e2f1c-5d2a-4c3e-9f10-2a6b1d9e8c71","smartStatus":null,"container":null})"},
      {"media/usb", R"("diskUuid":"64A1-9F2C","smartStatus":null,"container":null})"},
      {"home/crypt",
       R"("diskUuid":"c3d4e5f6-a7b8-49c0-8d1e-2f3a4b5c6d7e","smartStatus":null,"container":"nvme1n1p3"})"},
      {"mnt/nas", R"("diskUuid":null,"smartStatus":null,"container":null})"},
      {"mnt/ram", R"("diskUuid":null,"smartStatus":null,"container":null})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    auto detail = read_drive_detail((m.base / row.folder / "Velmora").string(), m.disk, m.watchdog, 5s);
    ASSERT_TRUE(detail) << detail.error().message;
    EXPECT_EQ(to_json(*detail).dump(),
              "{" + row.detail + R"("deviceNode":")" + row.device_node + "\"," + tails.at(row.folder));
  }
  // Errors: a path that is not there; one no mount holds; a mount table that cannot be read.
  EXPECT_EQ(read_drive_detail((m.base / "none").string(), m.disk, m.watchdog, 5s).error().message,
            "Drive path does not exist");
  // The temporary directory exists, so the first check passes, but it lies above the fake mount
  // points and none of them contains it.
  EXPECT_EQ(read_drive_detail(m.dir.path().string(), m.disk, m.watchdog, 5s).error().message,
            "Could not determine device");
  auto unreadable = platform::disk::linux_disk_layer({.proc = m.dir / "no-proc"});
  // The path is the same as in the check before, so the different error comes from the layer whose
  // mount table is missing.
  EXPECT_EQ(read_drive_detail(m.dir.path().string(), std::move(unreadable), m.watchdog, 5s).error().message,
            "df failed: No such file or directory (os error 2)");
}

}  // namespace
