/*
 * Starts a real nginx with TLS on a loopback port, from a configuration written into a work
 * directory, and stops it on destruction. The constructor picks a port, writes the file and runs
 * nginx, which moves to the background. From then on the pid file is the link to it: its
 * appearance means started, its content says whom to signal, its removal means gone. The free
 * functions build directives for that configuration and the matching signature for a link.
 */
#include "net_support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support/process.h"

namespace net_support {

namespace fs = std::filesystem;

// Binds to port 0 so that the system picks a port, reads the number back and closes the socket.
// The port is free only at that moment, so the NginxServer constructor tries again with another
// when nginx cannot start.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool NginxServer::available() { return fs::exists("/usr/sbin/nginx"); }

NginxServer::NginxServer(const TestCa& ca, const fs::path& work_dir, const fs::path& root,
                         const std::string& extra_locations, bool http2)
    : dir_(work_dir) {
  fs::create_directories(dir_ / "tmp");
  for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
    port_ = free_port();
    std::ostringstream conf;
    // With "daemon on" the started command returns once the server has detached, so run() comes
    // back and its exit code tells whether the start worked.
    conf << "daemon on;\nmaster_process on;\nworker_processes 1;\n";
    // Started as root, nginx would otherwise run its workers as an unprivileged user, who may not
    // be able to read the test's folders.
    if (::geteuid() == 0) conf << "user root root;\n";
    conf << "pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "error.log").string() << " warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format velmora '$server_protocol $request_method $request_uri $status $http_range "
            "\"$http_user_agent\"';\n"
         << "  access_log " << (dir_ / "access.log").string() << " velmora;\n"
         << "  client_body_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  proxy_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  fastcgi_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  uwsgi_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  scgi_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  default_type application/octet-stream;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << (http2 ? " ssl http2;\n" : " ssl;\n") << "    ssl_certificate "
         << ca.server_cert.string() << ";\n"
         << "    ssl_certificate_key " << ca.server_key.string() << ";\n"
         << "    root " << root.string() << ";\n"
         << extra_locations << "\n"
         << "  }\n}\n";
    {
      // The inner scope closes the file, so the whole text is on disk before nginx reads it.
      std::ofstream out(dir_ / "nginx.conf");
      out << conf.str();
    }
    // "-e" names the error log before the configuration is read, so that errors in the
    // configuration itself also reach the file quoted in the failure below.
    auto r = test_support::run({"/usr/sbin/nginx", "-p", dir_.string(), "-e", (dir_ / "error.log").string(), "-c",
                                (dir_ / "nginx.conf").string()});
    if (r.exit_code != 0) continue;
    // The master writes its pid file once it listens; on a busy machine that can take a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dir_ / "nginx.pid") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    running_ = fs::exists(dir_ / "nginx.pid");
  }
  if (!running_) {
    std::ifstream err(dir_ / "error.log");
    std::stringstream ss;
    ss << err.rdbuf();
    ADD_FAILURE() << "nginx did not start: " << ss.str();
  }
}

NginxServer::~NginxServer() {
  if (!running_) return;
  std::ifstream in(dir_ / "nginx.pid");
  // Stays 0 when the file cannot be read. The check below matters then, as kill() with pid 0 would
  // signal the test's own process group.
  pid_t pid = 0;
  in >> pid;
  if (pid > 0) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The daemon is not a child of this process, so waitpid() cannot wait for it; nginx removes its
  // pid file when it exits, and that is awaited instead.
  while (fs::exists(dir_ / "nginx.pid") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string NginxServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string NginxServer::access_log() const {
  std::ifstream in(dir_ / "access.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The raw MD5 digest in the URL form of base64 that nginx's secure_link compares: 16 bytes encode
// to 24 characters, '+' and '/' become '-' and '_', and the two '=' at the end go, which leaves
// 22.
std::string secure_link_md5(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  std::string out(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// A location that checks the md5 and expires arguments of a link. The signed text is the expiry,
// the URI, one space and the secret, so for expiry 100, URI /f/a and secret s a test must pass
// "100/f/a s" to secure_link_md5(). nginx sets $secure_link to "" for a wrong signature (403) and
// to "0" for an expired link (410).
std::string secure_link_location(const std::string& prefix, const std::string& secret, const std::string& then) {
  return "    location " + prefix +
         " {\n"
         "      secure_link $arg_md5,$arg_expires;\n"
         "      secure_link_md5 \"$secure_link_expires$uri " +
         secret +
         "\";\n"
         "      if ($secure_link = \"\") { return 403; }\n"
         "      if ($secure_link = \"0\") { return 410; }\n" +
         (then.empty() ? std::string() : "      " + then + "\n") + "    }\n";
}

// For prefix /old/ and target /new, /old/a is redirected to /new/a with a 302. The '?' at the end
// keeps nginx from appending the request's query. The prefix goes into a regular expression as it
// is.
std::string redirect_to(const std::string& prefix, const std::string& target) {
  return "rewrite ^" + prefix + "(.*)$ " + target + "/$1? redirect;";
}

}  // namespace net_support
