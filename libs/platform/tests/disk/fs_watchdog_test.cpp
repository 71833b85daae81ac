// The deadline on file-system calls, with calls that block until the test
// lets them go (the hung mount itself is in the drive command tests).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/disk/fs_watchdog.h"
#include "test_support/fake_disk_tree.h"
#include "test_support/temp_dir.h"

namespace {

using namespace platform::disk;
using namespace std::chrono_literals;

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
  EXPECT_EQ(watchdog.run("/mnt/nas/a", 50ms, hung), std::nullopt);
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
  EXPECT_EQ(watchdog.run("/mnt/nas", 20ms,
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

TEST(FsWatchdog, ACallThatThrowsGivesNothing) {
  FsWatchdog watchdog;
  EXPECT_EQ(watchdog.run("/", 5s, []() -> int { throw std::runtime_error("boom"); }), std::nullopt);
  ASSERT_TRUE(eventually([&] { return watchdog.outstanding() == 0; }));
}

}  // namespace
