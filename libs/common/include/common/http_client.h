#pragma once
// The HTTP client shared by the service client, the model registry, the
// updater and the download manager: HTTP/2 over TLS against the system trust
// store (plus an optional CA file for tests), https only (plain http to a
// loopback address only when a test setting allows it, redirects included),
// redirects followed hop by hop whatever their body, a connect time-out and a
// minimum rate on every request, and for replies read whole into memory a
// deadline that fits the call (common/call_deadline.h) and a limit on the
// body's size. A raised
// cancel flag ends a request within a tenth of a second, wherever it waits.
// The transfer library stays inside the .cpp file.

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

#include "common/call_deadline.h"
#include "common/cancelled.h"
#include "common/reply_head.h"
#include "common/result.h"

namespace common::http {

struct ClientOptions {
  std::string user_agent;                    // empty: no User-Agent header
  std::chrono::seconds connect_timeout{30};  // per connection attempt
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time`
  // is abandoned, so a stalled or trickling peer never holds a request (or a
  // lock) for ever: the error is the transfer library's "Operation too slow.
  // Less than 1024 bytes/sec transferred the last 60 seconds".
  std::uint32_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // send() only: the seconds of each kind of call (call_deadline.h); an
  // exchange, redirects and body included, ends by its call's deadline
  // ("the request did not finish within 60 seconds").
  CallDeadlines deadlines;
  // send() only: the most bytes of a body read into memory ("the reply's
  // body is larger than 8388608 bytes"); a request may ask for less.
  std::size_t max_body_bytes = std::size_t{8} << 20;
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
  // Looked at while the request runs (at least every tenth of a second);
  // once true the request ends with kind common::kCancelled.
  const std::atomic<bool>* cancel = nullptr;
  // send() only: a smaller limit on the body than the client's max_body_bytes.
  std::optional<std::size_t> max_body_bytes;
  // send() only: the deadline of the call this exchange belongs to (from
  // Client::deadline); none: a call of its own of CallKind::Default.
  std::optional<Deadline> deadline;
};

struct Response {
  ResponseHead head;
  std::string body;
};

// Error kinds of a failed request (common::Error::kind), besides
// common::kCancelled (the cancel flag or a callback stopped it):
inline constexpr std::string_view kRefused = "refused";  // the address's scheme or host is not allowed
inline constexpr std::string_view kInvalid = "invalid";  // malformed address or header
// Connect, TLS, a reply head that breaks HTTP's rules ("invalid
// Content-Length ..."), too many redirects, or a time-out before the head.
inline constexpr std::string_view kTransport = "transport";
// After the head arrived: the body broke off, was too slow, passed the
// deadline or passed the size limit of send().
inline constexpr std::string_view kBody = "body";

// Called once with the head of the final reply (after redirects); false stops the transfer.
using HeadFn = std::function<bool(const ResponseHead&)>;
// Called for each piece of the body; false stops the transfer.
using ChunkFn = std::function<bool(std::string_view)>;

class Client {
 public:
  Client();
  explicit Client(ClientOptions options);
  const ClientOptions& options() const { return options_; }

  // A deadline of this client's seconds for a call of `kind` that starts now.
  Deadline deadline(CallKind kind) const { return Deadline(kind, options_.deadlines.of(kind)); }

  // One exchange, the whole body read into memory, by the request's deadline
  // and up to max_body_bytes (or the request's smaller limit). A deadline
  // that has passed already sends nothing. Any status is a success.
  Result<Response> send(const Request& request) const;

  // One exchange with the body handed over piece by piece; no deadline but
  // the minimum rate, so a long download may take as long as it needs.
  // Returns the head once the body has ended. An error after the head has
  // been delivered has kind kBody (or common::kCancelled).
  Result<ResponseHead> stream(const Request& request, const HeadFn& on_head, const ChunkFn& on_chunk) const;

 private:
  // The exchange behind both, ended at `deadline` when there is one.
  Result<ResponseHead> exchange(const Request& request, const HeadFn& on_head, const ChunkFn& on_chunk,
                                const std::optional<Deadline>& deadline) const;

  ClientOptions options_;
};

// The standard reason phrase of a status ("Range Not Satisfiable"), empty when unknown.
std::string_view reason_phrase(int status);
// "416 Range Not Satisfiable"; "599 <unknown status code>" without a phrase.
std::string status_text(int status);

// The address without its query and fragment ("https://h/p?sig=x" -> "https://h/p?…"),
// for log lines and error texts, so signed addresses and tokens never reach them.
std::string redact_url(std::string_view url);

// A call that its deadline ended before an exchange had its head: kind
// kTransport, "{the deadline's text} ({the address without its query})".
Error deadline_error(const Deadline& deadline, std::string_view url);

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
