// Work that other threads hand to the shell's main thread runs there, and
// only there: also while the main thread is outside the loop, when GLib's
// g_main_context_invoke would run it on the worker that asked.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "main_loop_wait.h"
#include "main_thread.h"

namespace {

using platform::shell::gtk::mark_main_thread;
using platform::shell::gtk::on_main_thread;
using platform::shell::gtk::post_to_main;

TEST(MainThread, WorkFromWorkersRunsOnTheMainThreadOnly) {
  mark_main_thread();
  const std::thread::id main_id = std::this_thread::get_id();
  ASSERT_TRUE(on_main_thread());

  // Nobody iterates the loop while the workers post (as before the window's
  // loop starts and after it ends).
  constexpr int kWorkers = 4;
  std::atomic<int> ran{0};
  std::atomic<int> ran_elsewhere{0};
  std::atomic<bool> all_ran{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      EXPECT_FALSE(on_main_thread());
      post_to_main([&] {
        if (std::this_thread::get_id() != main_id) ran_elsewhere.fetch_add(1);
        if (ran.fetch_add(1) + 1 == kWorkers) all_ran.store(true);
      });
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ran.load(), 0) << "work ran on a worker before the main thread took it";

  EXPECT_TRUE(shell_test::iterate_until([&] { return all_ran.load(); })) << "the work never ran";
  EXPECT_EQ(ran.load(), kWorkers);
  EXPECT_EQ(ran_elsewhere.load(), 0);

  // On the main thread itself: at once.
  bool at_once = false;
  post_to_main([&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

}  // namespace
