#pragma once
// Waiting with a deadline in the separation tests: a run that hangs fails the
// test program at once instead of hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

namespace separation_test {

// Runs `fn` on a thread of its own; a run that does not end in time fails
// the test program at once instead of hanging it.
template <class F>
auto within(std::chrono::seconds limit, F fn) {
  using R = decltype(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the run did not end within " << limit.count() << " s";
    std::abort();
  }
  return done.get();
}

// True once `path` exists; false after the deadline.
inline bool appears(const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace separation_test
