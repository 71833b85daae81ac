/*
 * Runs an HTTPS server on a loopback port and answers each request from a table of handlers keyed
 * by method and path. The constructor registers one catch-all function for six methods, binds the
 * port and leaves the blocking accept loop to a thread. That function records the request, looks
 * up its handler and turns the Answer into a reply. Records and handler table share one mutex with
 * the test's own calls, so handlers can be added while the server runs.
 */
#include "net_support/fake_api.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace net_support {

namespace {
std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

// Finds a header whatever the case of `name`, since Impl::handle stores the keys in lower case. A
// missing header and an empty one both give "".
std::string Recorded::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

struct FakeApi::Impl {
  explicit Impl(const TestCa& ca) : server(ca.server_cert.c_str(), ca.server_key.c_str()) {}
  httplib::SSLServer server;
  mutable std::mutex mutex;
  std::vector<Recorded> requests;
  std::map<std::pair<std::string, std::string>, Handler> handlers;

  void handle(const httplib::Request& req, httplib::Response& res) {
    Recorded rec;
    rec.method = req.method;
    // The record keeps the target as sent, query included, while the lookup below uses the path
    // alone: a request for /a?x=1 runs the handler for /a and is recorded as /a?x=1.
    rec.path = req.target.empty() ? req.path : req.target;
    for (const auto& [k, v] : req.headers) rec.headers[lower(k)] = v;
    rec.body = req.body;
    // Copied under the lock but called after it, so that a handler may itself call on() or
    // requests() without a deadlock.
    Handler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(rec);
      auto it = handlers.find({req.method, req.path});
      if (it != handlers.end()) handler = it->second;
    }
    Answer a =
        handler ? handler(rec) : Answer{.status = 404, .body = "<html>not found</html>", .content_type = "text/html"};
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (a.chunked) {
      // The provider runs after this function has returned, so it shares ownership of the body
      // instead of pointing into `a`.
      auto body = std::make_shared<std::string>(a.body);
      res.set_chunked_content_provider(a.content_type, [body](size_t, httplib::DataSink& sink) {
        size_t half = body->size() / 2;
        sink.write(body->data(), half);
        sink.write(body->data() + half, body->size() - half);
        sink.done();
        return true;
      });
    } else if (a.drop_after) {
      auto body = std::make_shared<std::string>(a.body);
      // Announces the full length but sends only the first half: of 10 bytes, 5 go out at offset
      // 0, and the next call, at offset 5, returns false, which makes httplib give up the
      // transfer.
      res.set_content_provider(body->size(), a.content_type, [body](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(body->data(), body->size() / 2);
        return offset == 0 ? true : false;
      });
    } else {
      res.set_content(a.body, a.content_type.c_str());
    }
  }
};

FakeApi::FakeApi(const TestCa& ca) : impl_(std::make_unique<Impl>(ca)) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", h);
  impl_->server.Post(".*", h);
  impl_->server.Put(".*", h);
  impl_->server.Patch(".*", h);
  impl_->server.Delete(".*", h);
  impl_->server.Options(".*", h);
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() only ends a server that is running: wait until it is, or the
  // destructor could stop it before it starts and then wait for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (port_ > 0 && !impl_->server.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

FakeApi::~FakeApi() {
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

void FakeApi::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{method, path}] = std::move(handler);
}

std::string FakeApi::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<Recorded> FakeApi::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void FakeApi::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace net_support
