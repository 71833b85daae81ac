/*
 * Reads the head of an HTTP reply line by line and decides what to do with the reply.
 * HeadReader::line() gathers status and headers, starts over after an interim 1xx head, and gives
 * a verdict only at the blank line that ends the real head. decide() then picks between an invalid
 * reply, a redirect and a final one, and for a final one works out how the body is delimited.
 * After the verdict further lines are ignored.
 */
#include "common/reply_head.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "common/text.h"

namespace common::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Other 3xx codes, such as 304, are final replies even when they carry a Location.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::uint64_t> one_length(std::string_view text) {
  text = trim(text, kBlanks);
  // Nineteen digits at most reach 9999999999999999999, which fits in 64 unsigned bits, so the loop
  // below cannot overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Keeps the length within a signed 64-bit number: 9223372036854775807 passes, one more does not.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return v;
}

// The last transfer coding is chunked (HTTP/1 only).
bool ends_chunked(std::string_view transfer_encoding) {
  const std::string codings = lower(transfer_encoding);
  const auto comma = codings.rfind(',');
  // "gzip, Chunked" leaves "chunked" and matches; "chunked, gzip" leaves "gzip" and does not.
  const std::string_view last = trim(std::string_view(codings).substr(comma == std::string::npos ? 0 : comma + 1));
  return last == "chunked";
}

}  // namespace

// Names are stored in lower case, so any spelling finds them. A missing header and an empty one
// both give an empty string.
std::string ResponseHead::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Repeated lengths may arrive joined by commas. They must agree: "5, 5" gives 5, while "5, 6" and
// "5," give nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  std::optional<std::uint64_t> length;
  for (;;) {
    const auto comma = value.find(',');
    const auto member = one_length(value.substr(0, comma));
    if (!member || (length && *length != *member)) return std::nullopt;
    length = member;
    if (comma == std::string_view::npos) return length;
    value.remove_prefix(comma + 1);
  }
}

std::optional<HeadVerdict> HeadReader::line(std::string_view text) {
  if (done_) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!status_seen_ && text.starts_with("HTTP/")) {
    // A reply's status line (the first, or the one after an interim 1xx):
    // forget the last one. Inside a head such a line is no header and is ignored.
    head_ = ResponseHead{};
    lengths_.clear();
    bad_status_line_.clear();
    status_seen_ = true;
    // In "HTTP/1.1 200 OK" the space is at 8, so the version is "1.1", the code "200", and
    // position 12 must be a space or the end of the line.
    const auto space = text.find(' ');
    const std::string_view version = text.substr(5, space == std::string_view::npos ? 0 : space - 5);
    http1_ = version.starts_with("1.");
    const std::string_view code =
        space == std::string_view::npos ? std::string_view() : text.substr(space + 1).substr(0, 3);
    const bool digits =
        code.size() == 3 && std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    // Three digits prove that a space was found and that the text reaches at least space + 4, so
    // the index stays in range.
    const bool ends = digits && (text.size() == space + 4 || text[space + 4] == ' ');
    if (!digits || !ends || version.empty()) {
      // Only noted here, shortened to 64 characters; the verdict waits for the end of the head.
      bad_status_line_ = std::string(text.substr(0, 64));
      return std::nullopt;
    }
    head_.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    return std::nullopt;
  }
  if (text.empty()) {
    // Blank lines ahead of a status line end nothing.
    if (!status_seen_) return std::nullopt;
    // The end of an interim reply's head: the real one follows.
    if (bad_status_line_.empty() && head_.status >= 100 && head_.status < 200) {
      status_seen_ = false;
      return std::nullopt;
    }
    done_ = true;
    return decide();
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string name = lower(trim(text.substr(0, colon), kLineSpace));
  const std::string value(trim(text.substr(colon + 1), kLineSpace));
  // The map keeps just the last value of a repeated header, so each length is also kept here for
  // decide() to compare.
  if (name == "content-length") lengths_.push_back(value);
  head_.headers[name] = value;
  return std::nullopt;
}

HeadVerdict HeadReader::decide() {
  if (!bad_status_line_.empty()) {
    return {HeadVerdict::Kind::Invalid, {}, "malformed status line \"" + bad_status_line_ + "\""};
  }
  const int status = head_.status;
  const std::string location = head_.header("location");
  // Comes before the length checks, so a redirect is followed whatever its framing headers say.
  // Without a Location it is treated as a final reply.
  if (is_redirect(status) && !location.empty()) return {HeadVerdict::Kind::Redirect, location, {}};

  // A length beside a transfer coding: which of the two frames the body is
  // a guess (a proxy and the server may guess differently), so neither is trusted.
  if (!lengths_.empty() && head_.headers.contains("transfer-encoding")) {
    return {HeadVerdict::Kind::Invalid, {}, "the reply has both Content-Length and Transfer-Encoding"};
  }
  // Only HTTP/1 has chunked coding.
  const bool chunked = http1_ && ends_chunked(head_.header("transfer-encoding"));
  if (!chunked) {
    for (const auto& value : lengths_) {
      const auto length = parse_content_length(value);
      // Separate Content-Length lines must agree as well; on a conflict the length taken from an
      // earlier line is withdrawn.
      if (!length || (head_.content_length && *head_.content_length != *length)) {
        head_.content_length.reset();
        return {HeadVerdict::Kind::Invalid, {}, "invalid Content-Length \"" + value.substr(0, 64) + "\""};
      }
      head_.content_length = length;
    }
  }
  const bool bodyless = status == 204 || status == 304;
  // These replies have no body, so a length they announce is replaced by 0.
  if (bodyless) head_.content_length = 0;
  // An HTTP/1 reply with no chunks and no length runs until the connection closes. A reply to a
  // HEAD request has no body to wait for.
  head_.ends_at_close = http1_ && !chunked && !head_.content_length && !bodyless && !head_request_;
  return {HeadVerdict::Kind::Final, {}, {}};
}

}  // namespace common::http
