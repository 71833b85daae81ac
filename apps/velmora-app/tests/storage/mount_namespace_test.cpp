// Probes and details on mounts the test makes itself, in a private mount
// namespace (unshare -m, which needs root; CI runs as root): a tmpfs, and a
// FUSE file system that never answers, as a dead network mount does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "common/json.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using common::Json;
namespace fs = std::filesystem;

const fs::path kTool = test_support::binary_dir() / "bin" / "tests" / "drive_probe_tool";
const fs::path kHungFuse = test_support::binary_dir() / "bin" / "tests" / "hung_fuse";

TEST(MountNamespace, TmpfsHasNoDeviceAndNoSpeedGuess) {
  ASSERT_EQ(test_support::no_mount_namespace_reason(), "");
  test_support::TempDir dir;
  fs::create_directories(dir / "ram");
  // The tool's report, then df's view of the same mount, from inside the namespace.
  auto r = test_support::run(
      {"unshare", "-m", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs -o size=8m velmora-tmpfs \"$1\" && mkdir \"$1/Velmora\" && \"$2\" report 3000 \"$1/Velmora\" "
       "&& df -k --output=size,avail \"$1/Velmora\"",
       "sh", (dir / "ram").string(), kTool.string()},
      {.timeout_seconds = 60});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::istringstream lines(r.out);
  std::string json_line, df_header;
  std::getline(lines, json_line);
  std::getline(lines, df_header);
  std::uint64_t size_k = 0, avail_k = 0;
  lines >> size_k >> avail_k;
  const Json out = Json::parse(json_line);
  const std::string path = (dir / "ram" / "Velmora").string();
  EXPECT_EQ(size_k, 8192u);
  EXPECT_EQ(
      out["probe"].dump(),
      R"([{"id":"d0","label":"drive 0","path":")" + path +
          R"(","speedTier":"unknown","location":"internal","volumeName":null,"isDefault":false,"available":true,"totalBytes":)" +
          std::to_string(size_k * 1024) + R"(,"freeBytes":)" + std::to_string(avail_k * 1024) +
          R"(,"driveUsedBytes":0,"color":null}])");
  EXPECT_EQ(
      out["details"][0].dump(),
      R"({"volumeName":null,"filesystem":"tmpfs","partitionType":null,"protocol":null,"deviceModel":null,"deviceNode":"velmora-tmpfs","diskUuid":null,"smartStatus":null,"container":null})");
}

// One run of the tool against a hung mount, shared by the tests below. The
// whole run ends well within the time-out, or a deadline did not hold.
struct HungRun {
  test_support::TempDir dir;
  std::string hung = (dir / "hung").string();
  std::string ok = (dir / "ok" / "Velmora").string();
  std::string link = (dir / "link").string();
  test_support::ProcessResult result;
  Json out;
};

const HungRun& hung_run() {
  static HungRun run;
  static const bool ran = [] {
    fs::create_directories(run.hung);
    fs::create_directories(run.ok);
    run.result = test_support::run({"unshare", "-m", "--propagation", "private", kTool.string(), "hung", "500",
                                    kHungFuse.string(), run.hung, run.ok},
                                   {.timeout_seconds = 90});
    if (run.result.exit_code == 0) run.out = Json::parse(run.result.out, nullptr, false);
    return true;
  }();
  (void)ran;
  return run;
}

// The shared run for a test: a machine without the hung mount cannot show the
// deadline, and that is a failure, not a pass.
void take_hung_run(const HungRun*& run) {
  ASSERT_EQ(test_support::no_mount_namespace_reason(), "");
  ASSERT_TRUE(fs::exists("/dev/fuse")) << "no /dev/fuse here";
  const HungRun& made = hung_run();
  ASSERT_EQ(made.result.exit_code, 0) << made.result.out << made.result.err;
  run = &made;
}

TEST(MountNamespace, AHungFuseMountAnswersWithinTheDeadline) {
  const HungRun* taken = nullptr;
  ASSERT_NO_FATAL_FAILURE(take_hung_run(taken));
  const HungRun& run = *taken;
  const auto& r = run.result;
  const Json& out = run.out;
  const std::string& ok = run.ok;
  const std::string& hung = run.hung;

  for (const char* key : {"probe", "probeAgain"}) {
    SCOPED_TRACE(key);
    const Json& probe = out[key];
    ASSERT_EQ(probe.size(), 3u) << probe.dump();
    for (size_t i : {0u, 2u}) {
      EXPECT_EQ(probe[i]["id"], "d" + std::to_string(i));
      EXPECT_EQ(probe[i]["available"], true);
      EXPECT_GT(probe[i]["totalBytes"].get<std::uint64_t>(), 0u);
    }
    EXPECT_EQ(
        probe[1].dump(),
        R"({"id":"d1","label":"drive 1","path":")" + hung +
            R"(/Velmora","speedTier":"unknown","location":"unknown","volumeName":null,"isDefault":false,"available":false,"totalBytes":0,"freeBytes":0,"driveUsedBytes":0,"color":null})");
  }
  EXPECT_EQ(out["detail"].dump(), R"({"err":"Drive path did not respond within 0.5 s"})");
  // The drive on the hung mount keeps its stored path; the other one is repaired.
  EXPECT_EQ(out["loaded"].dump(), "[\"" + hung + "/Music\",\"" + ok + "\"]");
  // One call held by the hung mount, however often it was asked; none once it is gone.
  EXPECT_EQ(out["outstanding"], 1);
  EXPECT_EQ(out["outstandingAfterUnmount"], 0);
  EXPECT_NE(r.err.find("Drive path did not respond within 0.5 s"), std::string::npos) << r.err;

  // A drive that reaches the mount through a link holds the mount, not the
  // folder the link lies in: the drives beside it still answer, the second
  // time round too.
  const std::string& link = run.link;
  for (const char* key : {"linkProbe", "linkProbeAgain"}) {
    SCOPED_TRACE(key);
    const Json& probe = out[key];
    ASSERT_EQ(probe.size(), 3u) << probe.dump();
    EXPECT_EQ(probe[0]["available"], true);
    EXPECT_EQ(probe[1]["path"], link + "/Velmora");
    EXPECT_EQ(probe[1]["available"], false);
    EXPECT_EQ(probe[2]["available"], true);
  }
  EXPECT_EQ(out["linkOutstanding"], 1);
}

TEST(MountNamespace, CommandsOnAHungMountAnswerWithinTheDeadline) {
  const HungRun* taken = nullptr;
  ASSERT_NO_FATAL_FAILURE(take_hung_run(taken));
  const HungRun& run = *taken;
  const auto& r = run.result;
  const Json& out = run.out;
  const std::string& hung = run.hung;
  const std::string late = R"({"err":"Drive path did not respond within 0.5 s"})";

  // The mount itself, and the mount through a link.
  EXPECT_EQ(out["listMount"].dump(), late);
  EXPECT_EQ(out["listLink"].dump(), late);
  EXPECT_EQ(out["metadata"].dump(), late);

  // The folder that holds the mount lists, the mount point as an entry whose
  // attributes could not be read; the link as a link.
  Json by_name = Json::object();
  for (const auto& e : out["listTop"]) by_name[e["name"].get<std::string>()] = e;
  ASSERT_TRUE(by_name.contains("hung") && by_name.contains("ok") && by_name.contains("link")) << out["listTop"].dump();
  EXPECT_EQ(by_name["hung"].dump(), R"({"name":"hung","path":")" + hung + R"(","isDir":false,"sizeMb":0.0})");
  EXPECT_EQ(by_name["ok"]["isDir"], true);
  EXPECT_EQ(by_name["link"]["isDir"], false);
  EXPECT_EQ(by_name["link"]["sizeMb"].get<double>(), static_cast<double>(hung.size()) / 1048576.0);
  EXPECT_EQ(out["listTop"][0]["name"], "ok");  // the only folder comes first

  // A first start with the documents folder on the dead mount (through a
  // link): the store opens, after its default deadline of 3 s, without a
  // default drive and without its row (the next start makes it).
  const Json& store = out["store"];
  EXPECT_EQ(store["open"].dump(), R"({"ready":true})");
  EXPECT_EQ(store["drives"], 0);
  EXPECT_EQ(store["rows"], 0);
  EXPECT_NE(r.err.find("Default VelStore drive not created"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Drive path did not respond within 3 s"), std::string::npos) << r.err;
  // Registering a folder on the mount, through the link or not.
  EXPECT_EQ(store["register"].dump(), "[" + late + "," + late + "]");
  EXPECT_EQ(out["outstandingAfterUnmount"], 0);
}

}  // namespace
