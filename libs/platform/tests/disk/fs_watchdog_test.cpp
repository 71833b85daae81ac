// The deadline on file-system calls, with calls that block until the test
// lets them go (the hung mount itself is in the drive command tests).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "common/os_error.h"

#include "platform/disk/fs_watchdog.h"
#include "test_support/fake_disk_tree.h"
#include "test_support/temp_dir.h"

namespace {

using namespace platform::disk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Holds calls until released.
class Gate {
 public:
  void wait() { opened_.wait(false); }
  void open() {
    opened_ = true;
    opened_.notify_all();
  }

 private:
  std::atomic<bool> opened_{false};
};

// Waits until `done` holds, for at most thirty seconds.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A mount table with "/" and a network mount at /mnt/nas.
struct TwoMounts {
  test_support::TempDir dir;
  test_support::FakeDiskTree tree{dir / "fake"};
  TwoMounts() {
    tree.add_mount("8:1", "/", "ext4", "/dev/sda1");
    tree.add_mount("0:50", "/mnt/nas", "nfs4", "nas:/x");
  }
  DiskRoots roots() const { return {.proc = tree.proc()}; }
};

TEST(FsWatchdog, MountKeysFollowTheMountTable) {
  TwoMounts mounts;
  FsWatchdog watchdog(mounts.roots());
  const auto& dir = mounts.dir;
  EXPECT_EQ(watchdog.mount_key("/mnt/nas/a/../b"), "/mnt/nas");
  EXPECT_EQ(watchdog.mount_key("/mnt/nasty"), "/");
  EXPECT_EQ(watchdog.mount_key("/home"), "/");
  FsWatchdog unreadable({.proc = dir / "none"});
  EXPECT_EQ(unreadable.mount_key("/mnt/nas"), "/");
}

TEST(FsWatchdog, LateCallsGiveUpAndHoldOneThreadPerMount) {
  TwoMounts mounts;
  FsWatchdog watchdog(mounts.roots());

  // A call in time gives its value.
  EXPECT_EQ(watchdog.run("/home/a", 30s, [] { return 42; }), 42);

  // A call that does not come back in time gives nothing and stays outstanding.
  Gate gate;
  std::atomic<int> started{0};
  auto hung = [&] {
    ++started;
    gate.wait();
    return 1;
  };
  // (Long enough for the walk to the mount on a busy machine: the call must start.)
  EXPECT_EQ(watchdog.run("/mnt/nas/a", 1s, hung), std::nullopt);
  EXPECT_EQ(watchdog.outstanding(), 1u);
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));  // its thread may start late

  // A second call on that mount gives up without starting.
  EXPECT_EQ(watchdog.run("/mnt/nas/b", 50ms, hung), std::nullopt);
  EXPECT_EQ(started.load(), 1);

  // Other mounts are not held up.
  EXPECT_EQ(watchdog.run("/home/b", 30s, [] { return std::string("ok"); }), "ok");

  // Once the mount answers, its calls run again.
  gate.open();
  ASSERT_TRUE(eventually([&] { return watchdog.outstanding() == 0; }));
  EXPECT_EQ(watchdog.run("/mnt/nas/c", 30s, [] { return 7; }), 7);
}

TEST(FsWatchdog, AWaitingCallRunsWhenTheOutstandingOneEnds) {
  TwoMounts mounts;
  FsWatchdog watchdog(mounts.roots());
  Gate gate;
  EXPECT_EQ(watchdog.run("/mnt/nas", 1s,
                         [&] {
                           gate.wait();
                           return 1;
                         }),
            std::nullopt);
  // The next call waits behind the late one and runs once it has ended.
  auto next = std::async(std::launch::async, [&] { return watchdog.run("/mnt/nas", 30s, [] { return 2; }); });
  gate.open();
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(next.get(), 2);
}

// The system's own resolution of a path: the real path, or its error text.
std::string system_real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "error: " + common::os_error_text(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

TEST(FsWatchdog, RealPathsAreTheSystemsOwn) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "dir" / "sub");
  std::ofstream(root / "file") << "x";
  fs::create_directory_symlink(root / "dir", root / "abs-link");
  fs::create_directory_symlink("dir/sub", root / "rel-link");
  fs::create_symlink("abs-link", root / "chain");
  fs::create_symlink("loop-b", root / "loop-a");
  fs::create_symlink("loop-a", root / "loop-b");
  fs::create_symlink("nowhere", root / "dangling");
  fs::create_symlink("file", root / "file-link");
  const std::string r = root.string();
  const std::vector<std::string> paths = {
      r + "/dir",
      r + "/dir/",
      r + "//dir/./sub/..",
      r + "/abs-link/sub",
      r + "/abs-link/..",
      r + "/rel-link",
      r + "/rel-link/../..",
      r + "/chain/sub",
      r + "/file",
      r + "/file/",
      r + "/file/..",
      r + "/file-link",
      r + "/file-link/",
      r + "/missing",
      r + "/missing/x",
      r + "/dangling",
      r + "/dangling/x",
      r + "/loop-a",
      r + "/dir/../file",
      "/",
      "/..",
      ".",
      "",
  };
  FsWatchdog watchdog;
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto ours = watchdog.real_path(path, 30s);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(*ours ? ours->value().string() : "error: " + ours->error().message, system_real_path(path));
  }
}

TEST(FsWatchdog, ALinkIntoAHeldMountWaitsOnThatMount) {
  TwoMounts mounts;
  // A network mount on a folder that is there, and a folder on "/" with a link into it.
  fs::create_directories(mounts.dir / "nas" / "music");
  const fs::path nas = fs::canonical(mounts.dir / "nas");
  mounts.tree.add_mount("0:51", nas.string(), "nfs4", "nas:/y");
  fs::create_directories(mounts.dir / "home");
  fs::create_directory_symlink(nas / "music", mounts.dir / "home" / "nas");
  FsWatchdog watchdog(mounts.roots());

  Gate gate;
  EXPECT_EQ(watchdog.run(nas / "a", 1s,
                         [&] {
                           gate.wait();
                           return 1;
                         }),
            std::nullopt);
  // Through the link the call is one on the held mount: it gives up without starting ...
  std::atomic<bool> started{false};
  EXPECT_EQ(watchdog.run(mounts.dir / "home" / "nas" / "song.wav", 50ms,
                         [&] {
                           started = true;
                           return 1;
                         }),
            std::nullopt);
  EXPECT_FALSE(started.load());
  EXPECT_FALSE(watchdog.real_path(mounts.dir / "home" / "nas", 50ms).has_value());
  // ... while "/", where the link itself lies, still answers.
  EXPECT_EQ(watchdog.run(mounts.dir / "home", 30s, [] { return 2; }), 2);
  EXPECT_EQ(watchdog.outstanding(), 1u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return watchdog.outstanding() == 0; }));
  const auto real = watchdog.real_path(mounts.dir / "home" / "nas", 30s);
  ASSERT_TRUE(real && *real);
  EXPECT_EQ(real->value(), nas / "music");
  EXPECT_EQ(watchdog.run(mounts.dir / "home" / "nas", 30s, [] { return 3; }), 3);
}

TEST(FsWatchdog, ACallThatThrowsGivesNothing) {
  FsWatchdog watchdog;
  EXPECT_EQ(watchdog.run("/", 5s, []() -> int { throw std::runtime_error("boom"); }), std::nullopt);
  ASSERT_TRUE(eventually([&] { return watchdog.outstanding() == 0; }));
}

}  // namespace
