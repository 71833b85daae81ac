#pragma once
// A TLS server on 127.0.0.1 that answers each request with bytes the test
// writes itself: status line, headers and body exactly as given, then it
// closes the connection. For replies that real servers (and cpp-httplib,
// which rewrites replies to range requests) will not send: a 206 from the
// wrong offset, a Content-Range that disagrees with the file, and the like.
// A streaming handler writes its reply piece by piece instead (a body that
// trickles, or never ends), until the client hangs up.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net_support/fake_api.h"
#include "net_support/test_ca.h"

namespace net_support {

class LoopbackListener;

class RawTlsServer {
 public:
  // The whole reply for a request, written as it is.
  using RawHandler = std::function<std::string(const Recorded&)>;

  RawTlsServer(const TestCa& ca, RawHandler handler);

  // Writes bytes of the reply as they are; false once the client has hung
  // up or the server is being destroyed (then the handler returns).
  class Writer {
   public:
    virtual ~Writer() = default;
    virtual bool write(std::string_view bytes) = 0;
  };
  using StreamHandler = std::function<void(const Recorded&, Writer&)>;
  RawTlsServer(const TestCa& ca, StreamHandler handler);
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  std::string base_url() const;  // "https://127.0.0.1:{port}"
  std::vector<Recorded> requests() const;

  // A reply with a status line, the given headers, Content-Length and the body.
  static std::string reply(int status, const std::string& reason, const std::vector<std::string>& headers,
                           const std::string& body);
  // A reply's status line and headers with its own framing headers (none
  // added), up to the empty line; the body follows from the writer.
  static std::string head(int status, const std::string& reason, const std::vector<std::string>& headers);
  // A reply with neither Content-Length nor chunked coding: only the close
  // of the connection ends its body.
  static std::string reply_until_close(int status, const std::string& reason, const std::vector<std::string>& headers,
                                       const std::string& body);

 private:
  void listen(const TestCa& ca);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<LoopbackListener> listener_;  // goes first: its thread uses impl_
};

}  // namespace net_support
