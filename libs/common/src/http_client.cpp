#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"

namespace common::http {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The per-transfer state the callbacks see. Callbacks never throw.
struct Transfer {
  const HeadFn* on_head = nullptr;
  const ChunkFn* on_chunk = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  CURL* easy = nullptr;
  ResponseHead head;
  bool head_done = false;  // the head of the final reply was delivered
  bool redirect = false;   // this reply is a redirect: its body is dropped
  bool stopped_by_callback = false;
  bool decided = false;  // head handling ran for this reply
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Decides, once per reply, whether it is the final one and hands its head over.
bool deliver_head(Transfer& t) {
  if (t.decided) return !t.stopped_by_callback;
  t.decided = true;
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  t.head.status = static_cast<int>(code);
  char* location = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
  if (is_redirect(t.head.status) && location != nullptr) {
    t.redirect = true;
    return true;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) t.head.content_length = static_cast<std::uint64_t>(length);
  // HTTP/2 and HTTP/3 mark the end of every body; HTTP/1 only with a length
  // or chunked coding. 204 and 304 replies have no body at all.
  long version = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
  const bool http1 = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
  const bool chunked = lower(t.head.header("transfer-encoding")).find("chunked") != std::string::npos;
  t.head.ends_at_close =
      http1 && length < 0 && !chunked && t.head.status >= 200 && t.head.status != 204 && t.head.status != 304;
  t.head_done = true;
  if (t.on_head != nullptr && *t.on_head) {
    bool go_on = false;
    try {
      go_on = (*t.on_head)(t.head);
    } catch (...) {
      go_on = false;
    }
    if (!go_on) {
      t.stopped_by_callback = true;
      return false;
    }
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a redirect or an interim 1xx): forget the last one's headers.
    t.head.headers.clear();
    t.head.content_length.reset();
    t.decided = false;
    t.redirect = false;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.head.headers[lower(std::string(common::trim(line.substr(0, colon), common::kLineSpace)))] =
        std::string(common::trim(line.substr(colon + 1), common::kLineSpace));
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel != nullptr && t.cancel->load()) {
    t.stopped_by_callback = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!deliver_head(t)) return CURL_WRITEFUNC_ERROR;
  if (t.redirect) return size * n;
  if (t.on_chunk != nullptr && *t.on_chunk) {
    bool go_on = false;
    try {
      go_on = (*t.on_chunk)(std::string_view(data, size * n));
    } catch (...) {
      go_on = false;
    }
    if (!go_on) {
      t.stopped_by_callback = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel != nullptr && t.cancel->load()) {
    t.stopped_by_callback = true;
    return 1;
  }
  return 0;
}

// libcurl's own messages go into the application's log under the target
// "libcurl" (debug level), only when the pipeline would pass them. Only its
// informational text is taken, and only what loggable_transfer_text lets
// through: headers and data (which carry tokens) never, nor the request
// headers its HTTP/2 code repeats as text, nor an address's query (signed
// addresses).
constexpr std::string_view kCurlTarget = "libcurl";

int on_curl_debug(CURL*, curl_infotype type, char* data, size_t size, void*) {
  if (type != CURLINFO_TEXT) return 0;
  try {
    if (auto line = loggable_transfer_text(std::string_view(data, size))) log::debug(kCurlTarget, *line);
  } catch (...) {
    // Nothing throws through libcurl; a line that could not be written is lost.
  }
  return 0;
}

bool allowed(const ClientOptions& options, const UrlParts& parts) {
  if (parts.scheme == "https") return true;
  return parts.scheme == "http" && options.allow_loopback_http && is_loopback_host(parts.host);
}

Error refused(std::string_view url) {
  return Error{std::string(kRefused),
               fmt::format("refused to connect to {}: only https addresses are allowed", redact_url(url))};
}

}  // namespace

std::string ResponseHead::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

ClientOptions ClientOptions::from_environment() {
  ClientOptions options;
  if (const char* ca = std::getenv("VELMORA_HTTP_CA_FILE"); ca != nullptr && *ca != '\0') options.ca_file = ca;
  if (const char* lb = std::getenv("VELMORA_HTTP_ALLOW_LOOPBACK"); lb != nullptr && std::string_view(lb) == "1") {
    options.allow_loopback_http = true;
  }
  return options;
}

Client::Client() : options_(ClientOptions::from_environment()) {}
Client::Client(ClientOptions options) : options_(std::move(options)) {}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  return h == "localhost" || h == "::1" || h.starts_with("127.");
}

Result<UrlParts> parse_url(std::string_view url) {
  global_init();
  UrlPtr u(curl_url());
  if (!u) return fail("out of memory", std::string(kInvalid));
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return fail(fmt::format("invalid address {}", redact_url(url)), std::string(kInvalid));
  }
  UrlParts parts;
  CurlStr scheme, host, port, path;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK) {
    return fail(fmt::format("invalid address {}", redact_url(url)), std::string(kInvalid));
  }
  curl_url_get(u.get(), CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT);
  curl_url_get(u.get(), CURLUPART_PATH, &path.p, 0);
  parts.scheme = lower(scheme.p);
  parts.host = lower(host.p);
  if (parts.host.starts_with("[") && parts.host.ends_with("]"))
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  parts.port = port.p != nullptr ? std::atoi(port.p) : 0;
  parts.path = path.p != nullptr ? path.p : "";
  return parts;
}

std::string redact_url(std::string_view url) {
  auto cut = url.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, cut)) + "?…";
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

Result<Response> Client::send(const Request& request) const {
  Response response;
  ChunkFn collect = [&response](std::string_view piece) {
    response.body.append(piece);
    return true;
  };
  auto head = stream(request, {}, collect);
  if (!head) return fail(head.error());
  response.head = std::move(*head);
  return response;
}

Result<ResponseHead> Client::stream(const Request& request, const HeadFn& on_head, const ChunkFn& on_chunk) const {
  global_init();
  std::string url = request.url;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  Headers headers = request.headers;

  for (int hop = 0;; ++hop) {
    auto parts = parse_url(url);
    if (!parts) return fail(parts.error());
    if (!allowed(options_, *parts)) return fail(refused(url));

    EasyPtr easy(curl_easy_init());
    if (!easy) return fail("failed to create HTTP client", std::string(kTransport));
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    t.cancel = request.cancel;
    t.easy = h;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.allow_loopback_http ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below, each hop checked
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options_.low_speed_bytes));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) {
      curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (log::enabled(log::Level::Debug, kCurlTarget)) {
      curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_curl_debug);
      curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }

    // The method goes out as given: setting a body switches curl to POST, so
    // every request with a body, and every method but a plain GET, names its
    // method explicitly.
    if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (body || (method != "GET" && method != "HEAD")) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      // An empty body still states its length ("Content-Length: 0").
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    curl_slist* raw = nullptr;
    for (const auto& [name, value] : headers) {
      if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        return fail(fmt::format("invalid header {}", name), std::string(kInvalid));
      }
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(raw, line.c_str());
      if (next == nullptr) {
        curl_slist_free_all(raw);
        return fail("out of memory", std::string(kTransport));
      }
      raw = next;
    }
    // No "Expect: 100-continue" round trip for bodies.
    raw = curl_slist_append(raw, "Expect:");
    if (!body) raw = curl_slist_append(raw, "Content-Type:");
    SlistPtr header_list(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK && !t.decided) {
      // An empty body: the head was not handed over from the write callback.
      if (!deliver_head(t)) {
        return fail("the transfer was stopped", std::string(kCancelled));
      }
    }
    if (rc != CURLE_OK) {
      if (t.stopped_by_callback || rc == CURLE_ABORTED_BY_CALLBACK) {
        return fail("the transfer was stopped", std::string(kCancelled));
      }
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      std::string message = fmt::format("{} ({})", detail, redact_url(url));
      if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
        return fail(std::move(message), std::string(kInvalid));
      }
      return fail(std::move(message), std::string(t.head_done ? kBody : kTransport));
    }

    if (t.redirect) {
      if (hop + 1 > options_.max_redirects) {
        return fail(fmt::format("too many redirects ({})", redact_url(request.url)), std::string(kTransport));
      }
      char* location = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      std::string next = location != nullptr ? location : "";
      if (t.head.status == 303 || ((t.head.status == 301 || t.head.status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      // Credentials never follow a redirect to another origin.
      auto target = parse_url(next);
      if (target && (target->scheme != parts->scheme || target->host != parts->host || target->port != parts->port)) {
        std::erase_if(headers,
                      [](const auto& h) { return lower(h.first) == "authorization" || lower(h.first) == "cookie"; });
      }
      url = std::move(next);
      continue;
    }
    return std::move(t.head);
  }
}

}  // namespace common::http
