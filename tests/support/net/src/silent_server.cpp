/*
 * Accepts connections and holds them open without reading or writing until release() or
 * destruction closes them. The listener's thread hands each descriptor to Impl, while the test
 * waits on a condition variable for the count. One mutex covers count, list and flag, so a
 * connection arriving around release() is closed either by it or on arrival.
 */
#include "net_support/silent_server.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "net_support/loopback_listener.h"

namespace net_support {

struct SilentServer::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<int> held;  // open connections, never written to
  std::size_t accepted = 0;
  bool released = false;

  ~Impl() {
    for (int fd : held) ::close(fd);
  }

  void take(int fd) {
    std::lock_guard lock(mutex);
    ++accepted;
    if (released) {
      ::close(fd);
    } else {
      held.push_back(fd);
    }
    changed.notify_all();
  }
};

SilentServer::SilentServer()
    : impl_(std::make_unique<Impl>()),
      listener_(std::make_unique<LoopbackListener>("silent server", [impl = impl_.get()](int fd) { impl->take(fd); })) {
}

// Joins the thread first, so no descriptor is added while ~Impl closes them.
SilentServer::~SilentServer() { listener_.reset(); }

std::string SilentServer::base_url() const { return "http://127.0.0.1:" + std::to_string(listener_->port()); }

std::size_t SilentServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// A count already reached returns true without waiting.
bool SilentServer::wait_for_connections(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, deadline, [&] { return impl_->accepted >= count; });
}

void SilentServer::release() {
  std::lock_guard lock(impl_->mutex);
  impl_->released = true;
  for (int fd : impl_->held) ::close(fd);
  // Emptied so that ~Impl does not close the same numbers again, which may belong to other files
  // by then.
  impl_->held.clear();
}

}  // namespace net_support
