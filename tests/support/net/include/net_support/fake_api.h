#pragma once
// A fake web service on 127.0.0.1 over TLS (cpp-httplib) that records every
// request it receives. Handlers are plain functions of the recorded request.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_support/test_ca.h"

namespace net_support {

struct Recorded {
  std::string method;
  std::string path;                            // with the query string, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool chunked = false;     // send the body without Content-Length
  bool drop_after = false;  // announce the full length, send half, close
  std::map<std::string, std::string> headers;
};

using Handler = std::function<Answer(const Recorded&)>;

class FakeApi {
 public:
  explicit FakeApi(const TestCa& ca);
  ~FakeApi();
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  // Answers `method` on exactly `path` (query strings ignored for matching).
  void on(const std::string& method, const std::string& path, Handler handler);
  // "https://127.0.0.1:{port}"
  std::string base_url() const;
  int port() const { return port_; }

  std::vector<Recorded> requests() const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace net_support
