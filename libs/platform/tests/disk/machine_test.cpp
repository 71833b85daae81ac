// The layer on this machine's own mounts, against findmnt, df and lsblk.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "common/json.h"
#include "platform/disk/disk_layer.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using namespace platform::disk;
using common::Json;

// Splits each line at its first ": ", so "Mount Point: /a: b" gives the key "Mount Point" and the
// value "/a: b". Lines without that separator are dropped, and a repeated key keeps its last
// value.
std::map<std::string, std::string> report_lines(const std::string& report) {
  std::map<std::string, std::string> out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(": ");
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

std::vector<std::string> machine_paths() {
  return {"/", "/dev", "/dev/shm", "/proc", "/sys", "/tmp", test_support::binary_dir().string()};
}

TEST(DiskLayerOnThisMachine, MountsMatchFindmnt) {
  ASSERT_TRUE(test_support::have_program("findmnt"));
  auto layer = linux_disk_layer();
  for (const auto& path : machine_paths()) {
    SCOPED_TRACE(path);
    auto attrs = layer->attributes(path);
    ASSERT_TRUE(attrs) << attrs.error().message;
    auto volume = layer->volume(*attrs);
    ASSERT_TRUE(volume) << volume.error().message;
    // With -T findmnt looks up the mount that contains the path, so /tmp works whether or not it
    // is a mount of its own.
    auto found = test_support::run({"findmnt", "--json", "-o", "SOURCE,FSTYPE,TARGET", "-T", path});
    ASSERT_EQ(found.exit_code, 0) << found.err;
    const Json fs = Json::parse(found.out)["filesystems"][0];
    const auto lines = report_lines(volume->report);
    EXPECT_EQ(volume->device_node, fs["source"].get<std::string>());
    // Looking up with at() throws on a missing key, so an absent report line fails the test
    // instead of comparing as empty text.
    EXPECT_EQ(lines.at("File System Personality"), fs["fstype"].get<std::string>());
    EXPECT_EQ(lines.at("Mount Point"), fs["target"].get<std::string>());
  }
}

TEST(DiskLayerOnThisMachine, SizesMatchDf) {
  auto layer = linux_disk_layer();
  for (const auto& path : {std::string("/"), std::string("/dev/shm"), test_support::binary_dir().string()}) {
    SCOPED_TRACE(path);
    auto space = layer->space(path);
    ASSERT_TRUE(space) << space.error().message;
    auto df = test_support::run({"df", "-k", "--output=size,avail", path});
    ASSERT_EQ(df.exit_code, 0) << df.err;
    std::istringstream in(df.out.substr(df.out.find('\n') + 1));
    std::uint64_t size_k = 0, avail_k = 0;
    in >> size_k >> avail_k;
    // df rounds a partial block up, so the bytes are rounded the same way: 1025 bytes make 2
    // blocks, where plain division gives 1.
    EXPECT_EQ((space->total_bytes + 1023) / 1024, size_k);
    // Other programs write while we look: the free space may move a little,
    // but never by the reserved blocks or a unit.
    const std::int64_t drift =
        static_cast<std::int64_t>(space->available_bytes / 1024) - static_cast<std::int64_t>(avail_k);
    // Both sides are in KiB, so the limit is 256 MiB in either direction. The difference is signed
    // because df may report the larger value.
    EXPECT_LT(std::llabs(drift), 256 * 1024) << space->available_bytes / 1024 << " vs " << avail_k;
  }
}

TEST(DiskLayerOnThisMachine, DeviceFactsMatchLsblk) {
  ASSERT_TRUE(test_support::have_program("lsblk"));
  auto layer = linux_disk_layer();
  auto attrs = layer->attributes("/");
  ASSERT_TRUE(attrs);
  auto volume = layer->volume(*attrs);
  ASSERT_TRUE(volume);
  // A root on an overlay, as in many containers, has no device that lsblk could describe.
  if (!volume->block_device) {
    GTEST_SKIP() << "the root file system has no block device here (" << volume->device_node << ")";
  }
  const auto lines = report_lines(volume->report);
  // The -d option leaves out the partitions below the named device, so the entry at index 0 is the
  // device itself.
  auto listed =
      test_support::run({"lsblk", "--json", "-d", "-o", "NAME,ROTA,RM,MODEL", "/dev/" + lines.at("Device Identifier")});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json dev = Json::parse(listed.out)["blockdevices"][0];
  // Depending on its version, lsblk writes these flags as JSON booleans or as the strings "0" and
  // "1"; both forms are read.
  auto flag = [](const Json& v) { return v.is_boolean() ? v.get<bool>() : v.get<std::string>() == "1"; };
  // The rota flag marks a rotating disk, so the answer is inverted: "1" must match "No".
  EXPECT_EQ(lines.at("Solid State"), flag(dev["rota"]) ? "No" : "Yes");
  EXPECT_EQ(lines.at("Removable Media"), flag(dev["rm"]) ? "Removable" : "Fixed");
  if (dev["model"].is_string()) {
    EXPECT_EQ(lines.at("Device / Media Name"), dev["model"].get<std::string>());
  }
}

TEST(DiskLayerOnThisMachine, MissingPathsAndFiles) {
  test_support::TempDir dir;
  auto layer = linux_disk_layer();
  auto missing = layer->attributes(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(layer->space(dir / "nope").error().message, "No such file or directory (os error 2)");
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  auto linked = layer->attributes(dir / "link");
  ASSERT_TRUE(linked);
  // The expected side is made canonical too, since the temporary folder may itself lie behind a
  // link.
  EXPECT_EQ(linked->resolved, std::filesystem::canonical(dir / "real"));
  EXPECT_TRUE(linked->is_directory);
}

}  // namespace
