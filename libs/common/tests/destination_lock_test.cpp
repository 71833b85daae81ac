/*
 * Checks that a lock is tied to the file a path leads to, not to how the path is spelled, and that
 * a blocked acquire ends in one of two ways: its cancel flag is set, or the holder lets go. Both
 * tests hold the lock on the test's thread and contend for it from a second one.
 */
#include "common/destination_lock.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using common::DestinationLock;

TEST(DestinationLock, OneLockPerFileWhateverItsSpelling) {
  struct Row {
    const char* name;
    std::filesystem::path held, probed;
    bool probe_gets_it;
  };
  const Row rows[] = {
      {"same path", "/models/a/m.quib", "/models/a/m.quib", false},
      {"another spelling", "/models/a/m.quib", "/models/./b/../a//m.quib", false},
      {"another file", "/models/a/m.quib", "/models/a/m.quib.part", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto held = DestinationLock::acquire(row.held);
    // Probed from another thread: the lock belongs to threads, not to calls.
    bool got =
        std::async(std::launch::async, [&] { return DestinationLock::try_acquire(row.probed).has_value(); }).get();
    EXPECT_EQ(got, row.probe_gets_it);
  }
  // Released at the end of each row.
  EXPECT_TRUE(DestinationLock::try_acquire("/models/a/m.quib").has_value());
}

TEST(DestinationLock, AWaiterGivesUpWhenCancelledAndGetsItWhenReleased) {
  std::optional<DestinationLock> held = DestinationLock::acquire("/dl/x.bin");
  std::atomic<bool> cancel{false};
  auto waiter = std::async(std::launch::async, [&] {
    return DestinationLock::acquire("/dl/x.bin", cancel, std::chrono::milliseconds(5)).has_value();
  });
  // The lock is still held here, so the waiter can only come back empty, whether it sees the flag
  // before or after its first wait.
  cancel = true;
  EXPECT_FALSE(waiter.get());

  std::atomic<bool> never{false};
  auto second = std::async(std::launch::async, [&] {
    return DestinationLock::acquire("/dl/x.bin", never, std::chrono::milliseconds(5)).has_value();
  });
  held.reset();
  EXPECT_TRUE(second.get());
}

}  // namespace
