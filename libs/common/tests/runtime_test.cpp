#include "common/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "common/broadcast.h"
#include "common/cells.h"
#include "test_support/process.h"

namespace {

using namespace std::chrono_literals;

TEST(Runtime, SpawnReturnsBeforeTheTaskRuns) {
  common::Runtime rt({.workers = 2});
  std::latch release(1);
  std::atomic<bool> ran{false};
  std::promise<void> finished;
  rt.spawn([&] {
    release.wait();
    ran = true;
    finished.set_value();
  });
  EXPECT_FALSE(ran.load());
  release.count_down();
  EXPECT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(ran.load());
}

TEST(Runtime, BlockingPoolGrowsPastTheWorkerCount) {
  // More blocking jobs that wait on each other than there are workers: they
  // only all finish if the pool gives each its own thread.
  common::Runtime rt({.workers = 1});
  constexpr int kJobs = 16;
  std::latch all_started(kJobs);
  std::vector<std::future<int>> results;
  for (int i = 0; i < kJobs; ++i) {
    results.push_back(rt.spawn_blocking([&, i] {
      all_started.arrive_and_wait();
      return i;
    }));
  }
  int sum = 0;
  for (auto& f : results) sum += f.get();
  EXPECT_EQ(sum, kJobs * (kJobs - 1) / 2);
}

TEST(Runtime, JobsPostedTogetherToOneIdleThreadEachGetAThread) {
  // Let one blocking thread go idle, then post two jobs at once where the
  // first waits for the second: both need a thread.
  common::Runtime rt({.workers = 1});
  std::atomic<int> tid{0};
  rt.spawn_blocking([&] { tid = test_support::current_thread_id(); }).get();
  // An idle thread sleeps in its wait for work; nothing else puts this one to sleep.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (test_support::thread_state(tid) != 'S' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(test_support::thread_state(tid), 'S') << "the blocking thread never went idle";
  for (int round = 0; round < 50; ++round) {
    std::promise<void> second_ran;
    auto waiter = second_ran.get_future();
    auto first = rt.spawn_blocking([&] { waiter.wait(); });
    auto second = rt.spawn_blocking([&] { second_ran.set_value(); });
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "round " << round;
    second.get();
  }
}

TEST(Runtime, TimerFiresUnlessCancelled) {
  common::Runtime rt({.workers = 1});
  // The one worker is held until the cancel, so no timer can fire before it.
  std::latch release(1);
  rt.spawn([&] { release.wait(); });
  std::atomic<int> fired{0};
  auto cancelled = rt.after(10ms, [&] { fired += 100; });
  auto keep = rt.after(10ms, [&] { ++fired; });
  cancelled->cancel();
  release.count_down();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fired.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The cancelled timer was due no later than the kept one, so the one worker
  // has had it by now; one more task through that worker makes sure.
  std::promise<void> drained;
  rt.spawn([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fired.load(), 1);
}

TEST(Runtime, SpawnAfterHoldsNoWorkerAndIsDroppedWithTheRuntime) {
  auto kept = std::make_shared<int>(7);
  std::weak_ptr<int> watch = kept;
  std::atomic<int> fired{0};
  {
    common::Runtime rt({.workers = 1});
    rt.spawn_after(10ms, [&fired] { ++fired; });
    rt.spawn_after(1h, [kept = std::move(kept), &fired] { fired += 100; });
    // The one worker stays free while both timers wait.
    std::promise<void> ran;
    auto done = ran.get_future();
    rt.spawn([&] { ran.set_value(); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (fired.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_EQ(fired.load(), 1);    // the short timer fired once, the long one never
  EXPECT_TRUE(watch.expired());  // and what it held went with the runtime
}

TEST(Broadcast, EveryReceiverSeesValuesInOrderAndLagIsReported) {
  common::Broadcast<int> channel(4);
  auto early = channel.subscribe();
  channel.send(1);
  auto late = channel.subscribe();
  for (int i = 2; i <= 7; ++i) channel.send(i);

  // `early` missed 1..3 (only the newest four are kept), then reads 4..7.
  auto first = early.recv();
  ASSERT_TRUE(std::holds_alternative<common::Broadcast<int>::Lagged>(first));
  EXPECT_EQ(std::get<common::Broadcast<int>::Lagged>(first).missed, 3u);
  for (int want = 4; want <= 7; ++want) EXPECT_EQ(std::get<int>(early.recv()), want);

  // `late` subscribed after 1 was sent: it missed 2 and 3 of its own values.
  auto l = late.recv();
  ASSERT_TRUE(std::holds_alternative<common::Broadcast<int>::Lagged>(l));
  EXPECT_EQ(std::get<common::Broadcast<int>::Lagged>(l).missed, 2u);

  channel.close();
  for (int want = 4; want <= 7; ++want) EXPECT_EQ(std::get<int>(late.recv()), want);
  EXPECT_TRUE(std::holds_alternative<common::Broadcast<int>::Closed>(late.recv()));
}

TEST(Broadcast, ConcurrentSenderAndReceiverSeeARunningSequence) {
  common::Broadcast<int> channel(256);
  auto rx = channel.subscribe();
  constexpr int kCount = 20000;
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) channel.send(i);
    channel.close();
  });
  int expected = 0;
  for (;;) {
    auto r = rx.recv();
    if (std::holds_alternative<common::Broadcast<int>::Closed>(r)) break;
    if (auto* lag = std::get_if<common::Broadcast<int>::Lagged>(&r)) {
      expected += static_cast<int>(lag->missed);
      continue;
    }
    ASSERT_EQ(std::get<int>(r), expected);
    ++expected;
  }
  sender.join();
  EXPECT_EQ(expected, kCount);
}

TEST(OnceCell, SecondFillIsRefusedAndFirstStays) {
  common::OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(1));
  EXPECT_FALSE(cell.set(2));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 1);
}

}  // namespace
