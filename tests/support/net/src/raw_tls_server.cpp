/*
 * Serves one request per TLS connection: it parses the head, records it and lets a handler write
 * raw bytes back before the connection closes. Both constructors end up with a streaming handler;
 * a whole-reply handler is wrapped in one that makes a single write. Handlers run on the
 * listener's thread, so connections are handled in turn. A mutex guards the list of requests, and
 * an atomic flag lets the destructor end a handler that keeps writing.
 */
#include "net_support/raw_tls_server.h"

#include <signal.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "net_support/loopback_listener.h"

namespace net_support {

namespace {

// Failure is final: after one failed SSL_write every later write returns false without touching
// the connection, so a handler can simply loop until write() does. An empty piece sends nothing
// and returns true while the connection is up.
class SslWriter final : public RawTlsServer::Writer {
 public:
  SslWriter(SSL* ssl, const std::atomic<bool>& stopping) : ssl_(ssl), stopping_(stopping) {}
  bool write(std::string_view bytes) override {
    if (failed_ || stopping_.load()) return false;
    size_t sent = 0;
    while (sent < bytes.size()) {
      const int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (n <= 0) {
        failed_ = true;
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  SSL* ssl_;
  // Refers to the flag in Impl, which outlives the writer on serve()'s stack.
  const std::atomic<bool>& stopping_;
  bool failed_ = false;
};

}  // namespace

struct RawTlsServer::Impl {
  StreamHandler handler;
  std::atomic<bool> stopping{false};
  SSL_CTX* ctx = nullptr;
  mutable std::mutex mutex;
  std::vector<Recorded> requests;

  ~Impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  static std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }

  // Reads the request head; answers once; closes.
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      // The head may arrive in several reads with the empty line split between two, so the whole
      // text is searched each time. The size is checked before a read, so the last one may go past
      // 65536. Bytes after the empty line are not recorded.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        Recorded rec;
        size_t line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        // In "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters
        // from 4 on, query included.
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        rec.method = line.substr(0, sp1);
        rec.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end + 2;
        while (pos < head.size()) {
          size_t end = head.find("\r\n", pos);
          if (end == pos || end == std::string::npos) break;
          std::string h = head.substr(pos, end - pos);
          size_t colon = h.find(':');
          if (colon != std::string::npos) {
            // "Range: bytes=5-" is stored as "range" with "bytes=5-"; a value of nothing but
            // spaces becomes "". A repeated header keeps its last value.
            size_t v = h.find_first_not_of(' ', colon + 1);
            rec.headers[lower(h.substr(0, colon))] = v == std::string::npos ? "" : h.substr(v);
          }
          pos = end + 2;
        }
        {
          // Recorded before the handler runs, so a client that has its reply will find the request
          // in the list. The lock ends here, so requests() also works while a handler streams.
          std::lock_guard lock(mutex);
          requests.push_back(rec);
        }
        SslWriter writer(ssl, stopping);
        handler(rec, writer);
      }
      // Sends the TLS close alert, which tells the client that the data ended on purpose. A reply
      // without a length depends on it.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }
};

RawTlsServer::RawTlsServer(const TestCa& ca, RawHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = [handler = std::move(handler)](const Recorded& r, Writer& out) { out.write(handler(r)); };
  listen(ca);
}

RawTlsServer::RawTlsServer(const TestCa& ca, StreamHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  listen(ca);
}

// Call it after the handler is set: the listener's thread may serve a connection before this
// returns. When the certificate does not load, listener_ stays null.
void RawTlsServer::listen(const TestCa& ca) {
  // A client that hangs up early must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr || SSL_CTX_use_certificate_chain_file(impl_->ctx, ca.server_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, ca.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "the raw TLS server cannot load its certificate";
    return;
  }
  listener_ = std::make_unique<LoopbackListener>("raw TLS server", [impl = impl_.get()](int fd) { impl->serve(fd); });
}

RawTlsServer::~RawTlsServer() {
  impl_->stopping = true;  // a streaming handler returns at its next write
  // Joins the thread while impl_ is still there. The flag has to be set first, or a handler that
  // never stops writing would block the join.
  listener_.reset();
}

std::string RawTlsServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(listener_ ? listener_->port() : 0);
}

std::vector<Recorded> RawTlsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Each header is a full "Name: value" line without its line end. No headers at all still gives the
// status line and the empty line.
std::string RawTlsServer::head(int status, const std::string& reason, const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n";
}

std::string RawTlsServer::reply(int status, const std::string& reason, const std::vector<std::string>& headers,
                                const std::string& body) {
  auto all = headers;
  // Added after the caller's headers and always the true size; a test that wants a wrong length
  // builds its reply from head().
  all.push_back("Content-Length: " + std::to_string(body.size()));
  all.push_back("Connection: close");
  return head(status, reason, all) + body;
}

std::string RawTlsServer::reply_until_close(int status, const std::string& reason,
                                            const std::vector<std::string>& headers, const std::string& body) {
  auto all = headers;
  all.push_back("Connection: close");
  return head(status, reason, all) + body;
}

}  // namespace net_support
