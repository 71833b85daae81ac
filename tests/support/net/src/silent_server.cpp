#include "net_support/silent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace net_support {

struct SilentServer::Impl {
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<int> held;  // open connections, never written to
  std::size_t accepted = 0;
  bool released = false;

  ~Impl() {
    for (int fd : held) ::close(fd);
    if (listener >= 0) ::close(listener);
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

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the system picks the port
  socklen_t len = sizeof addr;
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 4096) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "the silent server cannot listen";
    return;
  }
  impl_->port = ntohs(addr.sin_port);
  thread_ = std::thread([impl = impl_.get()] {
    while (!impl->stopping.load()) {
      pollfd p{impl->listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      for (;;) {
        const int fd = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        impl->take(fd);
      }
    }
  });
}

SilentServer::~SilentServer() {
  impl_->stopping = true;
  if (thread_.joinable()) thread_.join();
}

std::string SilentServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::size_t SilentServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool SilentServer::wait_for_connections(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, deadline, [&] { return impl_->accepted >= count; });
}

void SilentServer::release() {
  std::lock_guard lock(impl_->mutex);
  impl_->released = true;
  for (int fd : impl_->held) ::close(fd);
  impl_->held.clear();
}

}  // namespace net_support
