#pragma once
// Fixture of the download tests: a test CA, a folder nginx serves (with a
// range-ignoring and a signed location), two file hosts serving the same
// folder (HTTP/1.1 and HTTP/2) that signed addresses of the first nginx
// redirect to, and client settings that trust them all.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/http_client.h"
#include "common/part_validator.h"
#include "net_support/nginx_server.h"
#include "net_support/test_ca.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace common {
inline void PrintTo(const PartValidator& v, std::ostream* os) {
  *os << "{" << v.validator << ", " << (v.total ? std::to_string(*v.total) : std::string("unknown")) << "}";
}
}  // namespace common

namespace download_test {

inline constexpr const char* kSecret = "s3cret";

inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

using test_support::read_file;
using test_support::write_file;

// A part file left by an earlier transfer: its bytes, and the validator (none
// when empty) and size of the reply that started it.
inline void write_part(const std::filesystem::path& part, const std::string& data, const std::string& validator,
                       std::optional<std::uint64_t> total = std::nullopt) {
  write_file(part, data);
  if (!validator.empty()) {
    ASSERT_TRUE(common::write_part_validator(part, {.validator = validator, .total = total}));
  }
}

class Servers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!net_support::NginxServer::available()) return;
    dir_ = new test_support::TempDir();
    ca_ = new net_support::TestCa(net_support::make_test_ca(dir_->path() / "ca"));
    write_file(www() / "model.quib", pattern(1500));
    write_file(www() / "big.bin", pattern(4 << 20));
    write_file(www() / "whole" / "model.quib", pattern(1500));
    write_file(www() / "signed" / "model.quib", pattern(1500));
    // Redirects of every kind, each with nginx's small body, on both file hosts.
    std::string moved;
    for (int code : {301, 302, 303, 307, 308}) {
      moved += "    location = /r" + std::to_string(code) + "/model.quib { return " + std::to_string(code) +
               " /model.quib; }\n";
    }
    files1_ = new net_support::NginxServer(*ca_, dir_->path() / "files1", www(), moved, false);
    files2_ = new net_support::NginxServer(*ca_, dir_->path() / "files2", www(), moved);
    const std::string locations =
        "    location /whole/ { max_ranges 0; }\n"
        "    location /empty/ { return 204; }\n" +
        net_support::secure_link_location("/signed/", kSecret) +
        net_support::secure_link_location("/dl1/", kSecret, net_support::redirect_to("/dl1/", files1_->base_url())) +
        net_support::secure_link_location("/dl2/", kSecret, net_support::redirect_to("/dl2/", files2_->base_url()));
    nginx_ = new net_support::NginxServer(*ca_, dir_->path() / "nginx", www(), locations);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete files1_;
    delete files2_;
    files1_ = nullptr;
    files2_ = nullptr;
    delete ca_;
    delete dir_;
    nginx_ = nullptr;
    ca_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(net_support::NginxServer::available()) << "nginx is missing (package nginx)";
    ASSERT_TRUE(nginx_ != nullptr && nginx_->running() && files1_->running() && files2_->running());
  }
  static std::filesystem::path www() { return dir_->path() / "www"; }
  static std::string url(const std::string& path) { return nginx_->base_url() + path; }
  static std::string signed_url(const std::string& path, long long expires) {
    return url(path) + "?md5=" + net_support::secure_link_md5(std::to_string(expires) + path + " " + kSecret) +
           "&expires=" + std::to_string(expires);
  }
  static common::http::ClientOptions client() { return {.ca_file = ca_->ca_cert.string()}; }
  // The validator nginx names for a file now (its strong ETag).
  static std::string etag(const std::string& path) {
    auto reply = common::http::Client(client()).send({.method = "HEAD", .url = url(path)});
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? reply->head.header("etag") : std::string();
  }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline net_support::TestCa* ca_ = nullptr;
  static inline net_support::NginxServer* nginx_ = nullptr;
  static inline net_support::NginxServer* files1_ = nullptr;  // HTTP/1.1
  static inline net_support::NginxServer* files2_ = nullptr;  // HTTP/2
  test_support::TempDir work;
};

}  // namespace download_test
