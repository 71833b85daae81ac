/*
 * Sends HTTP requests through libcurl and gives the reply back collected in memory (send) or piece
 * by piece (stream). Both go through exchange, which checks the address, sets up a fresh easy
 * handle for each hop and lets run_transfer drive it. The callbacks on_header, on_write and
 * on_progress share one Hop, where they leave the verdict on the head and the reason for a stop;
 * exchange reads those before libcurl's own result code. Redirects are followed in exchange, not
 * by libcurl, so that every target passes the same address check.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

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
// Owns a string that curl_url_get allocated; curl_free accepts null, so a part that was not found
// needs no special case.
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
};

// call_once makes threads that arrive together wait for one finished initialisation before they
// use libcurl.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7f can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

// An easy handle inside a multi handle, taken out again when it goes.
struct Attached {
  CURLM* multi;
  CURL* easy;
  ~Attached() { curl_multi_remove_handle(multi, easy); }
};

// How often a waiting request looks at its cancel flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);
// How long one wait for the sockets lasts at most otherwise.
constexpr auto kIdlePoll = std::chrono::milliseconds(1000);

// One error serves both a raised cancel flag and a caller's callback that returned false or threw.
Error stopped() { return Error{std::string(common::kCancelled), "the transfer was stopped"}; }

// One hop of an exchange: what the callbacks see and what they decided.
// Callbacks never throw.
struct Hop {
  const HeadFn* on_head = nullptr;
  const ChunkFn* on_chunk = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::string where;  // the address, redacted, for error texts
  HeadReader reader;
  std::optional<HeadVerdict> verdict;
  // Also picks the error kind: a failure after this point is kBody, one before it kTransport.
  bool head_delivered = false;   // the head of the final reply went to on_head
  std::optional<Error> failure;  // why a callback (or the wait) ended the transfer

  bool cancelled() const { return cancel != nullptr && cancel->load(); }
  bool redirect() const { return verdict && verdict->kind == HeadVerdict::Kind::Redirect; }
};

// Reads the head line by line; at its end decides: a redirect stops the
// transfer before a byte of its body is read, a final reply goes to on_head.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t all = size * n;
  // Interim replies and trailers give no verdict, so their lines are just accepted and the
  // transfer goes on.
  auto verdict = hop.reader.line(std::string_view(data, all));
  if (!verdict) return all;
  hop.verdict = std::move(verdict);
  switch (hop.verdict->kind) {
    case HeadVerdict::Kind::Redirect:
      // Any count other than the line's size makes libcurl end the transfer with an error;
      // exchange looks at redirect() before it looks at that error.
      return 0;  // followed by the caller, body unread
    case HeadVerdict::Kind::Invalid:
      hop.failure = Error{std::string(kTransport), fmt::format("{} ({})", hop.verdict->why, hop.where)};
      return 0;
    case HeadVerdict::Kind::Final:
      break;
  }
  bool go_on = true;
  if (hop.on_head != nullptr && *hop.on_head) {
    try {
      go_on = (*hop.on_head)(hop.reader.head());
    } catch (...) {
      // An exception must not unwind through libcurl's C frames, so it counts as a request to
      // stop.
      go_on = false;
    }
  }
  hop.head_delivered = true;
  if (!go_on) {
    hop.failure = stopped();
    return 0;
  }
  return all;
}

// Body bytes are passed on only after on_header delivered the final head. CURL_WRITEFUNC_ERROR
// ends the transfer, and the reason stays in hop.failure.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  if (hop.cancelled() || !hop.head_delivered) {
    hop.failure = stopped();
    return CURL_WRITEFUNC_ERROR;
  }
  if (hop.on_chunk != nullptr && *hop.on_chunk) {
    bool go_on = false;
    try {
      go_on = (*hop.on_chunk)(std::string_view(data, size * n));
    } catch (...) {
      go_on = false;
    }
    if (!go_on) {
      hop.failure = stopped();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return size * n;
}

// libcurl calls this while data is idle too, so a cancel is noticed without a new piece arriving;
// a nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  if (!hop.cancelled()) return 0;
  hop.failure = stopped();
  return 1;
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
    // The data has no terminating zero, so its size has to go into the view.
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

// An empty CA variable counts as unset, and loopback http is turned on by exactly "1", not by
// "true" or "yes".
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
  // An IPv6 host may come in brackets: "[::1]" is compared as "::1".
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  return h == "localhost" || h == "::1" || h.starts_with("127.");
}

// Scheme and host come back in lower case and an IPv6 host without brackets, so exchange can
// compare origins by plain equality.
Result<UrlParts> parse_url(std::string_view url) {
  global_init();
  UrlPtr u(curl_url());
  if (!u) return fail("out of memory", std::string(kInvalid));
  // curl_url_set needs a terminated string, which a string_view does not promise.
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
  // 0 stands for a port that libcurl could not name.
  parts.port = port.p != nullptr ? std::atoi(port.p) : 0;
  parts.path = path.p != nullptr ? path.p : "";
  return parts;
}

std::string redact_url(std::string_view url) {
  auto cut = url.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, cut)) + "?…";
}

Error deadline_error(const Deadline& deadline, std::string_view url) {
  return Error{std::string(kTransport), fmt::format("{} ({})", deadline.text(), redact_url(url))};
}

// A code without a case gives an empty view, for which status_text puts in a placeholder.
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

// 404 gives "404 Not Found"; 299 gives "299 <unknown status code>".
std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// The two callbacks below enforce the size limit: they set too_large and return false, and the
// flag then turns the general "stopped" error into one that names the limit.
Result<Response> Client::send(const Request& request) const {
  // A request can lower the client's limit but not raise it: with 100 on the client, a request for
  // 200 still gets 100.
  const std::size_t limit = std::min(options_.max_body_bytes, request.max_body_bytes.value_or(options_.max_body_bytes));
  const std::string where = redact_url(request.url);
  Response response;
  bool too_large = false;
  const bool bodyless = request.method == "HEAD";
  HeadFn check = [&](const ResponseHead& head) {
    // A body announced beyond the limit is not read at all (a HEAD reply
    // names the size of a body it does not carry).
    too_large = !bodyless && head.content_length && *head.content_length > limit;
    // Reserving comes after the limit check, so a length the server merely announces cannot claim
    // more memory than the limit.
    if (!too_large && !bodyless && head.content_length) {
      response.body.reserve(static_cast<std::size_t>(*head.content_length));
    }
    return !too_large;
  };
  ChunkFn collect = [&](std::string_view piece) {
    // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 10 and
    // 7 bytes held, a piece of 3 fits and one of 4 stops the transfer.
    too_large = piece.size() > limit - response.body.size();
    if (!too_large) response.body.append(piece);
    return !too_large;
  };
  // One deadline covers the whole exchange: each redirect hop gets the same end time, not a new
  // budget.
  const Deadline deadline = request.deadline.value_or(this->deadline(CallKind::Default));
  if (deadline.passed()) return fail(deadline_error(deadline, request.url));
  auto head = exchange(request, check, collect, deadline);
  // Has to come before the check of head, which by now holds only the "stopped" error.
  if (too_large) {
    return fail(fmt::format("the reply's body is larger than {} bytes ({})", limit, where), std::string(kBody));
  }
  if (!head) return fail(head.error());
  response.head = std::move(*head);
  return response;
}

namespace {

// A header's value as an error text may show it: at most 64 characters, a
// control character as "?".
std::string shown(std::string value) {
  if (value.size() > 64) value.resize(64);
  for (char& c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return value;
}

// Why a download's reply cannot be the file's own bytes: a content coding
// (asked for none), or a transfer coding other than chunked. Empty when it can.
std::string coding_refusal(const ResponseHead& head) {
  for (const auto& [name, allowed] : {std::pair{"Content-Encoding", "identity"}, {"Transfer-Encoding", "chunked"}}) {
    const std::string value = head.header(name);
    // A blank value passes. " Chunked" passes too once trimmed and lowered, but a list such as
    // "gzip, chunked" is refused because the whole value is compared.
    const std::string coding = lower(trim(value, kLineSpace));
    if (!coding.empty() && coding != allowed) {
      return fmt::format("the reply's body is encoded ({}: {}); a download takes only the file's own bytes", name,
                         shown(value));
    }
  }
  return {};
}

}  // namespace

// Sets no size limit and passes no deadline to exchange: the connect timeout, the low-speed limit,
// the cancel flag and the caller's callbacks are what end a transfer early.
Result<ResponseHead> Client::stream(const Request& request, const HeadFn& on_head, const ChunkFn& on_chunk) const {
  // A download asks for the file's bytes as they are, and takes nothing else.
  Request download = request;
  // An Accept-Encoding the caller set itself, in any letter case, is kept instead of adding a
  // second one.
  if (std::none_of(download.headers.begin(), download.headers.end(),
                   [](const auto& h) { return lower(h.first) == "accept-encoding"; })) {
    download.headers.emplace_back("Accept-Encoding", "identity");
  }
  std::optional<Error> encoded;
  HeadFn checked = [&](const ResponseHead& head) {
    // Replies outside 2xx go to on_head unchecked: their body is not the file, so its coding does
    // not matter here.
    if (head.status >= 200 && head.status <= 299) {
      if (auto why = coding_refusal(head); !why.empty()) {
        encoded = Error{std::string(kTransport), fmt::format("{} ({})", why, redact_url(request.url))};
        return false;
      }
    }
    return on_head ? on_head(head) : true;
  };
  auto head = exchange(download, checked, on_chunk, std::nullopt);
  // The refusal made exchange return "stopped"; the stored error with the real reason takes its
  // place.
  if (encoded) return fail(std::move(*encoded));
  return head;
}

namespace {

// Where a redirect's Location leads, resolved against the address it came from.
Result<std::string> redirect_target(const std::string& from, const std::string& location) {
  UrlPtr u(curl_url());
  if (!u) return fail("out of memory", std::string(kTransport));
  CurlStr out;
  if (curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &out.p, 0) != CURLUE_OK) {
    return fail(fmt::format("invalid redirect address from {}", redact_url(from)), std::string(kInvalid));
  }
  return std::string(out.p);
}

// Runs the transfer, looking at the cancel flag and the deadline between
// waits for the sockets. Returns the transfer library's result when the
// transfer ran to its end, nothing when `hop.failure` says why it was ended.
std::optional<CURLcode> run_transfer(CURL* easy, Hop& hop, const std::optional<Deadline>& deadline) {
  MultiPtr multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    hop.failure = Error{std::string(kTransport), "failed to create HTTP client"};
    return std::nullopt;
  }
  // Declared after the multi handle and so destroyed before it: the easy handle is out on every
  // return before the multi handle is cleaned up, and stays the caller's to free.
  Attached attached{multi.get(), easy};
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      hop.failure = Error{std::string(kTransport), fmt::format("the transfer failed ({})", hop.where)};
      return std::nullopt;
    }
    // Tested before the cancel flag and the deadline, so a transfer that has just finished keeps
    // its result even when the time is up.
    if (running == 0) break;
    if (hop.cancelled()) {
      hop.failure = stopped();
      return std::nullopt;
    }
    // Setting the cancel flag wakes nobody, so a request that has one waits in steps of at most
    // 100 ms; without one a step may last 1000 ms.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(hop.cancel != nullptr ? kCancelPoll : kIdlePoll);
    if (deadline) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline->at()) {
        // Once the head was delivered the caller already has part of the reply, so the same
        // timeout is reported as a body error.
        hop.failure = Error{std::string(hop.head_delivered ? kBody : kTransport),
                            fmt::format("{} ({})", deadline->text(), hop.where)};
        return std::nullopt;
      }
      // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and spin until the
      // deadline.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline->at() - now));
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  int left = 0;
  // perform reports only that nothing is running any more; how the transfer ended comes from the
  // multi handle's message queue.
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
  }
  hop.failure = Error{std::string(kTransport), fmt::format("the transfer ended without a result ({})", hop.where)};
  return std::nullopt;
}

}  // namespace

// Address, method, body and headers are copied because a redirect may change them for the next
// round; the handle, the Hop and the header list are made anew in each round.
Result<ResponseHead> Client::exchange(const Request& request, const HeadFn& on_head, const ChunkFn& on_chunk,
                                      const std::optional<Deadline>& deadline) const {
  global_init();
  std::string url = request.url;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  Headers headers = request.headers;

  for (int hop_count = 0;; ++hop_count) {
    auto parts = parse_url(url);
    if (!parts) return fail(parts.error());
    // Runs for every hop, so an https address cannot lead on to a plain http one unless loopback
    // http is allowed and the target is a loopback host.
    if (!allowed(options_, *parts)) return fail(refused(url));

    EasyPtr easy(curl_easy_init());
    if (!easy) return fail("failed to create HTTP client", std::string(kTransport));
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Hop hop{.on_head = &on_head,
            .on_chunk = &on_chunk,
            .cancel = request.cancel,
            .where = redact_url(url),
            .reader = HeadReader(method == "HEAD")};

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb other threads of the
    // process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // HTTP/2 is offered over TLS only; plain loopback http stays on HTTP/1.1.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // A second barrier behind allowed(): libcurl itself turns down any other scheme.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.allow_loopback_http ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below, each hop checked
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count() * 1000));
    // These two work together: a transfer that stays below this many bytes per second for the
    // given number of seconds is ended.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options_.low_speed_bytes));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) {
      curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
      // Names the system's certificate directory along with the extra file.
      curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    // A proxy's answer to CONNECT is not a reply of ours: the head reader sees only the server's.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    // Progress reports are off by default; without this line on_progress would not be called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    // Asked once per hop, so libcurl formats no debug text when the log would drop it.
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
      // The explicit size lets a body contain zero bytes, which would otherwise end it early.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      // libcurl keeps this pointer and does not copy the bytes, so `body` must stay unchanged
      // until run_transfer has returned.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      // An empty body still states its length ("Content-Length: 0").
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    curl_slist* raw = nullptr;
    for (const auto& [name, value] : headers) {
      // A line break in a name or value would start a header line of its own, and a colon would
      // end the name early; the whole request fails rather than dropping the header.
      if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        // No SlistPtr owns the list yet, so the early returns in this loop free it by hand.
        curl_slist_free_all(raw);
        return fail(fmt::format("invalid header {}", name), std::string(kInvalid));
      }
      // libcurl takes "Name:" as an order to leave that header out; "Name;" is its form for
      // sending one with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      // A failed append returns null and leaves the old list as it was, so the result goes into
      // `next` first and `raw` can still be freed.
      curl_slist* next = curl_slist_append(raw, line.c_str());
      if (next == nullptr) {
        curl_slist_free_all(raw);
        return fail("out of memory", std::string(kTransport));
      }
      raw = next;
    }
    // No "Expect: 100-continue" round trip for bodies.
    raw = curl_slist_append(raw, "Expect:");
    // The empty body set above would make libcurl add a form Content-Type; a name with nothing
    // after the colon removes it.
    if (!body) raw = curl_slist_append(raw, "Content-Type:");
    // The list is not copied by libcurl either, so its owner has to live through the transfer.
    SlistPtr header_list(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    const auto rc = run_transfer(h, hop, deadline);
    // Comes before the checks of failure and result code: on_header cut this transfer off on
    // purpose, so libcurl reports an error here.
    if (hop.redirect()) {
      // With max_redirects at 5, the hops counted 0 to 4 may redirect; a redirect from hop 5
      // fails, since 5 + 1 > 5.
      if (hop_count + 1 > options_.max_redirects) {
        return fail(fmt::format("too many redirects ({})", redact_url(request.url)), std::string(kTransport));
      }
      auto next = redirect_target(url, hop.verdict->location);
      if (!next) return fail(next.error());
      const int status = hop.reader.head().status;
      // 303 turns into a GET without a body, as do 301 and 302 after a POST; 307 and 308 repeat
      // the method and body unchanged.
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      // Credentials never follow a redirect to another origin.
      auto target = parse_url(*next);
      // An origin is scheme, host and port together. The headers are erased from the loop's own
      // copy, so they stay gone on later hops, even one that returns to the first origin. A target
      // that does not parse is refused at the top of the loop.
      if (target && (target->scheme != parts->scheme || target->host != parts->host || target->port != parts->port)) {
        std::erase_if(headers,
                      [](const auto& h) { return lower(h.first) == "authorization" || lower(h.first) == "cookie"; });
      }
      url = std::move(*next);
      continue;
    }
    // A callback's own reason goes first: libcurl knows only that a callback ended the transfer.
    if (hop.failure) return fail(std::move(*hop.failure));
    if (!rc) return fail("the transfer failed", std::string(kTransport));
    if (*rc != CURLE_OK) {
      if (*rc == CURLE_ABORTED_BY_CALLBACK) return fail(stopped());
      // libcurl may leave the buffer empty for some failures; the general text of the code stands
      // in then.
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(*rc));
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      std::string message = fmt::format("{} ({})", detail, hop.where);
      if (*rc == CURLE_URL_MALFORMAT || *rc == CURLE_UNSUPPORTED_PROTOCOL) {
        return fail(std::move(message), std::string(kInvalid));
      }
      // The kind tells the caller whether on_head had already run when the transfer broke.
      return fail(std::move(message), std::string(hop.head_delivered ? kBody : kTransport));
    }
    // libcurl can report success though no final head came to its end, and then there is no reply
    // to return.
    if (!hop.head_delivered) {
      return fail(fmt::format("the reply ended before its head ({})", hop.where), std::string(kTransport));
    }
    return std::move(hop.reader.head());
  }
}

}  // namespace common::http
