/*
 * Listens on a loopback port and passes each accepted connection to a callback on its own thread.
 * The callback runs inside the accept loop, so connections are served one after another, and it
 * takes over the descriptor, which is not closed here. The destructor sets a flag, joins the
 * thread and only then closes the listening socket.
 */
#include "net_support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace net_support {

LoopbackListener::LoopbackListener(std::string_view server, OnAccept on_accept) {
  // Non-blocking, so that one wake-up takes every connection waiting in the
  // backlog; the accepted sockets themselves block.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the system picks the port
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4096) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "the " << server << " cannot listen";
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this, on_accept = std::move(on_accept)] {
    while (!stopping_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit bounds how long an idle thread takes to notice stopping_.
      if (::poll(&p, 1, 50) <= 0) continue;
      for (;;) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        on_accept(fd);
      }
    }
  });
}

LoopbackListener::~LoopbackListener() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace net_support
