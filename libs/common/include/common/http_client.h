#pragma once
// The HTTP client shared by the service client, the model registry and the
// download manager: HTTP/2 over TLS against the system trust store (plus an
// optional CA file for tests), https only (plain http to a loopback address
// only when a test setting allows it, redirects included), a connect time-out
// and a low-speed limit on every request. The transfer library stays inside
// the .cpp file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace common::http {

struct ClientOptions {
  std::string user_agent;                    // empty: no User-Agent header
  std::chrono::seconds connect_timeout{30};  // per connection attempt
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time`
  // is abandoned, so a stalled peer never holds a request (or a lock) for ever.
  std::uint32_t low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{60};
  std::optional<std::string> ca_file;  // extra trust anchors (tests); the system store stays trusted
  bool allow_loopback_http = false;    // plain http to 127.0.0.1 / ::1 / localhost (tests only)
  int max_redirects = 10;

  // The settings as the environment gives them: VELMORA_HTTP_CA_FILE (a PEM
  // file) and VELMORA_HTTP_ALLOW_LOOPBACK=1. Everything else keeps its default.
  static ClientOptions from_environment();
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // sent as given (upper case expected)
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Checked while the transfer runs; once true the request ends with kind "cancelled".
  const std::atomic<bool>* cancel = nullptr;
};

struct ResponseHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;  // when the reply states it exactly
  // An HTTP/1 body framed by neither Content-Length nor chunked coding: only
  // the close of the connection ends it, so a body cut short looks complete.
  bool ends_at_close = false;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::string header(std::string_view name) const;
};

struct Response {
  ResponseHead head;
  std::string body;
};

// Error kinds of a failed request (common::Error::kind):
inline constexpr std::string_view kRefused = "refused";      // the address's scheme or host is not allowed
inline constexpr std::string_view kInvalid = "invalid";      // malformed address or header
inline constexpr std::string_view kTransport = "transport";  // connect, TLS, time-out before the reply's head
inline constexpr std::string_view kBody = "body";            // the body broke off after the head arrived
inline constexpr std::string_view kCancelled = "cancelled";  // the cancel flag or a callback stopped it

// Called once with the head of the final reply (after redirects); false stops the transfer.
using HeadFn = std::function<bool(const ResponseHead&)>;
// Called for each piece of the body; false stops the transfer.
using ChunkFn = std::function<bool(std::string_view)>;

class Client {
 public:
  Client();
  explicit Client(ClientOptions options);
  const ClientOptions& options() const { return options_; }

  // One exchange, the whole body read into memory. Any status is a success.
  Result<Response> send(const Request& request) const;

  // One exchange with the body handed over piece by piece. Returns the head
  // once the body has ended. An error after the head has been delivered has
  // kind kBody (or kCancelled).
  Result<ResponseHead> stream(const Request& request, const HeadFn& on_head, const ChunkFn& on_chunk) const;

 private:
  ClientOptions options_;
};

// The standard reason phrase of a status ("Range Not Satisfiable"), empty when unknown.
std::string_view reason_phrase(int status);
// "416 Range Not Satisfiable"; "599 <unknown status code>" without a phrase.
std::string status_text(int status);

// The address without its query and fragment ("https://h/p?sig=x" -> "https://h/p?…"),
// for log lines and error texts, so signed addresses and tokens never reach them.
std::string redact_url(std::string_view url);

// A line of the transfer library's own informational text as it may reach
// the log: without its line end; the query of any address in it cut to "?…";
// the value after "Bearer ", "Basic ", "token=", "authorization:" or
// "cookie:" (any letter case) cut to "…". None for an empty line and for a
// line that repeats a header as "[name: value]" (the library's HTTP/2 code
// writes each request header, the bearer token and the path with its query
// among them, as such text). Header lines and data are never handed here.
std::optional<std::string> loggable_transfer_text(std::string_view text);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  int port = 0;        // the scheme's default when not given
  std::string path;
};
// Splits an absolute address; fails for anything that is not a valid absolute URL.
Result<UrlParts> parse_url(std::string_view url);

bool is_loopback_host(std::string_view host);

}  // namespace common::http
