#pragma once
// A throw-away certificate authority made with `openssl` at test time, and a
// server certificate it signed for 127.0.0.1 and localhost.

#include <filesystem>

namespace net_support {

struct TestCa {
  std::filesystem::path ca_cert;      // PEM, the trust anchor handed to the client
  std::filesystem::path server_cert;  // PEM, for 127.0.0.1 / localhost
  std::filesystem::path server_key;   // PEM
};

// Writes the files into `dir`; fails the current test (ADD_FAILURE) when openssl does.
TestCa make_test_ca(const std::filesystem::path& dir);

}  // namespace net_support
