// Commands that wait run on the blocking pool: more of them in flight than
// there are workers leave the workers free for everything else.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "lib/router.h"

namespace {

using namespace velmora::app;
using namespace std::chrono_literals;

TEST(RouterBlocking, WaitingBodiesLeaveTheWorkersFree) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Managed state;
  state.app_state = std::make_shared<AppState>();
  common::Runtime runtime({.workers = 2});
  Router router(state, runtime);
  // Lets the waiting bodies go on every way out (before the runtime stops and joins them).
  struct Releaser {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!done) promise.set_value();
      done = true;
    }
    ~Releaser() { (*this)(); }
  } let_go{release};
  std::atomic<int> waiting{0};
  router.add("wait_for_disk", Run::Blocking, {}, [&](Context&) -> Reply {
    ++waiting;
    released.wait();
    return Json("done");
  });
  router.add("quick", Run::Task, {}, [](Context&) -> Reply { return Json("quick"); });

  std::vector<std::future<Reply>> slow;
  for (int i = 0; i < 6; ++i) {
    auto promise = std::make_shared<std::promise<Reply>>();
    slow.push_back(promise->get_future());
    ASSERT_TRUE(
        router.invoke({"wait_for_disk", Json::object(), [promise](Reply r) { promise->set_value(r); }}, nullptr));
  }
  std::promise<Reply> quick;
  auto quick_reply = quick.get_future();
  ASSERT_TRUE(router.invoke({"quick", Json::object(), [&quick](Reply r) { quick.set_value(r); }}, nullptr));
  // The quick command answers while all six are still waiting.
  ASSERT_EQ(quick_reply.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(quick_reply.get().value(), "quick");
  for (auto& s : slow) EXPECT_EQ(s.wait_for(0s), std::future_status::timeout);
  let_go();
  for (auto& s : slow) {
    ASSERT_EQ(s.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(s.get().value(), "done");
  }
  EXPECT_EQ(waiting.load(), 6);
}

}  // namespace

namespace {

// Local bodies have a lane of their own: with every blocking thread held by
// a wait (and more waits queued behind them) they still run at once.
TEST(RouterBlocking, LocalBodiesRunWhileTheBlockingPoolIsFull) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Managed state;
  state.app_state = std::make_shared<AppState>();
  common::Runtime runtime({.workers = 2, .blocking_max = 2});
  Router router(state, runtime);
  struct Releaser {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!done) promise.set_value();
      done = true;
    }
    ~Releaser() { (*this)(); }
  } let_go{release};
  std::atomic<int> started{0};
  router.add("wait_for_network", Run::Blocking, {}, [&](Context&) -> Reply {
    ++started;
    released.wait();
    return Json("answered");
  });
  router.add("read_setting", Run::Local, {}, [](Context&) -> Reply { return Json("dark"); });

  std::vector<std::future<Reply>> remote;
  for (int i = 0; i < 4; ++i) {
    auto promise = std::make_shared<std::promise<Reply>>();
    remote.push_back(promise->get_future());
    ASSERT_TRUE(
        router.invoke({"wait_for_network", Json::object(), [promise](Reply r) { promise->set_value(r); }}, nullptr));
  }
  std::promise<Reply> local;
  auto local_reply = local.get_future();
  ASSERT_TRUE(router.invoke({"read_setting", Json::object(), [&local](Reply r) { local.set_value(r); }}, nullptr));
  ASSERT_EQ(local_reply.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(local_reply.get().value(), "dark");
  for (auto& r : remote) EXPECT_EQ(r.wait_for(0s), std::future_status::timeout);
  EXPECT_LE(started.load(), 2);  // two run, two wait for a thread
  let_go();
  for (auto& r : remote) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(r.get().value(), "answered");
  }
  EXPECT_EQ(started.load(), 4);
}

}  // namespace
