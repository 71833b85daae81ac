// Commands that wait run on the blocking pool: more of them in flight than
// there are workers leave the workers free for everything else, and commands
// that touch only local state have a lane of their own beside that pool.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "lib/router.h"

namespace {

using namespace velmora::app;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  common::RuntimeOptions runtime;
  int held;          // blocking commands in flight, each waiting to be let go
  Run quick_lane;    // where the command that must answer meanwhile runs
  int most_started;  // held bodies that may run before they are let go
};

// `held` blocking commands wait on one release; a quick command must answer
// while they all still wait; once let go, every held command answers.
void check_quick_beside_held(const Case& c) {
  SCOPED_TRACE(c.name);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Managed state;
  state.app_state = std::make_shared<AppState>();
  common::Runtime runtime(c.runtime);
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
  std::atomic<int> started{0};
  router.add("wait_for_disk", Run::Blocking, {}, [&](Context&) -> Reply {
    ++started;
    released.wait();
    return Json("done");
  });
  router.add("quick", c.quick_lane, {}, [](Context&) -> Reply { return Json("quick"); });

  std::vector<std::future<Reply>> held;
  for (int i = 0; i < c.held; ++i) {
    auto promise = std::make_shared<std::promise<Reply>>();
    held.push_back(promise->get_future());
    ASSERT_TRUE(
        router.invoke({"wait_for_disk", Json::object(), [promise](Reply r) { promise->set_value(r); }}, nullptr));
  }
  std::promise<Reply> quick;
  auto quick_reply = quick.get_future();
  ASSERT_TRUE(router.invoke({"quick", Json::object(), [&quick](Reply r) { quick.set_value(r); }}, nullptr));
  ASSERT_EQ(quick_reply.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(quick_reply.get().value(), "quick");
  for (auto& h : held) EXPECT_EQ(h.wait_for(0s), std::future_status::timeout);
  EXPECT_LE(started.load(), c.most_started);
  let_go();
  for (auto& h : held) {
    ASSERT_EQ(h.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(h.get().value(), "done");
  }
  EXPECT_EQ(started.load(), c.held);
}

TEST(RouterBlocking, QuickCommandsAnswerWhileOthersWait) {
  const Case cases[] = {
      // Waiting bodies leave the two workers free for a task.
      {"task beside waits", {.workers = 2}, 6, Run::Task, 6},
      // Every blocking thread held (and more waits queued behind them): a
      // local body still runs at once; two run, two wait for a thread.
      {"local beside a full pool", {.workers = 2, .blocking_max = 2}, 4, Run::Local, 2},
  };
  for (const auto& c : cases) check_quick_beside_held(c);
}

}  // namespace
