#pragma once
// The head of an HTTP reply as the client reads it, line by line as the
// transfer library hands the lines over (status line, header lines, the empty
// line that ends them), and what the head means for its body: how the body's
// end is marked (a Content-Length, chunked coding, the end of an HTTP/2
// stream, or only the close of the connection), and whether the reply is a
// redirect to follow. No I/O here, so the reading can be fuzzed alone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::http {

struct ResponseHead {
  int status = 0;
  // When the reply states the body's size exactly: its Content-Length (0 for
  // a status or a request that has no body). None for chunked coding, for an
  // HTTP/2 reply without a length, and for a body that only the close ends.
  std::optional<std::uint64_t> content_length;
  // An HTTP/1 body framed by neither Content-Length nor chunked coding: only
  // the close of the connection ends it, so a body cut short looks complete.
  bool ends_at_close = false;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::string header(std::string_view name) const;
};

// What the end of a head means.
struct HeadVerdict {
  enum class Kind {
    Final,     // the reply whose body the caller gets
    Redirect,  // 301, 302, 303, 307 or 308 with a Location: its body is never read
    Invalid,   // a head that breaks HTTP's rules: `why` says how
  };
  Kind kind = Kind::Final;
  std::string location;  // Redirect: the Location header's text, as sent (it may be relative)
  std::string why;       // Invalid: "invalid Content-Length \"...\"" or "malformed status line \"...\""
};

// The Content-Length a header value states: decimal digits, optionally a
// list of equal values ("42, 42"), white space around. None for anything
// else, and for a value above 2^63 - 1 (no transfer can count past it).
std::optional<std::uint64_t> parse_content_length(std::string_view value);

class HeadReader {
 public:
  // `head_request`: the request was a HEAD, so no reply to it has a body.
  explicit HeadReader(bool head_request = false) : head_request_(head_request) {}

  // Takes one line with or without its line end. Returns the verdict when
  // the line ends the head of a reply that is not interim (1xx); nothing for
  // every other line, and for every line after the verdict (trailers).
  std::optional<HeadVerdict> line(std::string_view text);

  // The head read so far (complete once a verdict was given).
  const ResponseHead& head() const { return head_; }
  ResponseHead& head() { return head_; }

 private:
  HeadVerdict decide();

  bool head_request_ = false;
  bool done_ = false;
  bool http1_ = false;
  bool status_seen_ = false;
  std::string bad_status_line_;
  std::vector<std::string> lengths_;  // every Content-Length value, in order
  ResponseHead head_;
};

}  // namespace common::http
