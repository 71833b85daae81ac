#pragma once
// An application handle that keeps every event sent to the window, for the
// code under test to emit into (thread-safe; waits with a deadline).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/app_handle.h"

namespace separation_test {

struct Event {
  std::string name;
  common::Json payload;
};

class RecordingHandle final : public velmora::app::AppHandle {
 public:
  void emit(std::string_view event, const common::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    cv_.notify_all();
  }
  common::Result<void> open_devtools(std::string_view) override { return common::fail("Main window not found"); }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // True once `count` events have arrived, false after the deadline.
  bool wait_for(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace separation_test
