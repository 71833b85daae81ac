#pragma once
// An HTTP/2 server over TLS on 127.0.0.1 that answers every request with one
// fixed reply, its frames written by hand: the status and headers, the body
// in DATA frames, then the end of the stream, or a RST_STREAM with NO_ERROR
// in its place (a reply that ends before its last byte, which a client must
// not take for a whole body). For replies Debian's nginx will not send.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net_support/test_ca.h"

namespace net_support {

class LoopbackListener;

class RawH2Server {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    bool reset = false;  // end with RST_STREAM(NO_ERROR) instead of END_STREAM
  };

  RawH2Server(const TestCa& ca, Reply reply);
  ~RawH2Server();
  RawH2Server(const RawH2Server&) = delete;
  RawH2Server& operator=(const RawH2Server&) = delete;

  std::string base_url() const;  // "https://127.0.0.1:{port}"
  int requests() const;          // streams answered so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<LoopbackListener> listener_;  // goes first: its thread uses impl_
};

}  // namespace net_support
