#pragma once
// The HTTP client shared by the service client, the model registry and the
// download manager. Only its settings live here so far; requests come with the
// network layer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace common::http {

struct ClientOptions {
  std::string user_agent;                              // empty: the library default
  std::chrono::seconds connect_timeout{30};
  std::optional<std::string> ca_file;                  // extra trust anchors (tests)
  bool allow_loopback_http = false;                    // plain http to 127.0.0.1 (tests only)
};

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace common::http
