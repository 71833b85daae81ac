#pragma once
// A listening TCP socket on 127.0.0.1 (the system picks the port) with a
// thread that accepts connections and hands each one to the owner. The test
// servers below build on it; they differ only in what they do with a
// connection.

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

namespace net_support {

class LoopbackListener {
 public:
  // Receives each accepted connection (blocking, close-on-exec) and owns it
  // from then on. Runs on the accept thread, one connection after the other.
  using OnAccept = std::function<void(int fd)>;

  // `server` names the owner in the test failure reported when the socket
  // cannot listen; then port() is 0 and nothing is ever accepted.
  LoopbackListener(std::string_view server, OnAccept on_accept);
  ~LoopbackListener();  // stops the accept thread, then closes the socket
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace net_support
