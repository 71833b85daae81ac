#pragma once
// Debian's nginx on 127.0.0.1 over TLS and HTTP/2 (or HTTP/1.1 only), serving
// a folder, started from a test with its configuration, pid file and logs in
// a temporary folder.

#include <filesystem>
#include <string>

#include "net_support/test_ca.h"

namespace net_support {

class NginxServer {
 public:
  // `extra_locations` is pasted into the server block (location blocks).
  // Without `http2` the server speaks HTTP/1.1 only.
  NginxServer(const TestCa& ca, const std::filesystem::path& work_dir, const std::filesystem::path& root,
              const std::string& extra_locations = {}, bool http2 = true);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool running() const { return running_; }
  std::string base_url() const;    // "https://127.0.0.1:{port}"
  std::string access_log() const;  // the log lines so far (with the user agent)
  static bool available();

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  bool running_ = false;
};

// A free TCP port on 127.0.0.1 (bound, then released).
int free_port();

// nginx's secure_link_md5 value of `text`: base64url(md5(text)) without
// padding, as a signed address carries it.
std::string secure_link_md5(const std::string& text);

// A location block for NginxServer's `extra_locations`: `prefix` (such as
// "/signed/") served only to addresses signed with `secret` (the "md5" and
// "expires" arguments); 403 for a missing or wrong signature, 410 once the
// expiry time has passed. `then` (directives) runs for a good signature, such
// as a redirect to the file host.
std::string secure_link_location(const std::string& prefix, const std::string& secret, const std::string& then = {});

// Directives for `then` above: a 302 (with nginx's small HTML body) from
// "{prefix}{rest}" to "{target}/{rest}", the signature's query dropped.
std::string redirect_to(const std::string& prefix, const std::string& target);

}  // namespace net_support
