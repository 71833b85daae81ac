#pragma once
// A TCP server on 127.0.0.1 that accepts every connection and never sends a
// byte: a web service that has stopped answering. A client waits for the
// reply until its own time-out gives up. release() closes every connection
// it holds, and from then on each new one at once, so that waiting clients
// fail fast.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace net_support {

class LoopbackListener;

class SilentServer {
 public:
  SilentServer();
  ~SilentServer();  // closes every connection
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:{port}"
  std::size_t accepted() const;  // connections accepted so far

  // True once `count` connections have been accepted; false when `deadline` passed first.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds deadline) const;

  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<LoopbackListener> listener_;  // goes first: its thread uses impl_
};

}  // namespace net_support
