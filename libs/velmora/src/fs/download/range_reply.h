#pragma once
// What the head of a reply means for a part file: the Content-Range reader
// and the verdict on a reply to a plain or a resumed ("Range: bytes={n}-")
// request, with the size the part must reach before it is renamed into place
// (common/exact_body.h). Pure functions of their arguments, so they can be
// fuzzed alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::fs::download {

// "bytes a-b/N", "bytes a-b/*" or "bytes */N".
struct ContentRange {
  std::optional<std::uint64_t> first, last;  // absent for "*"
  std::optional<std::uint64_t> total;        // absent for "*"

  bool operator==(const ContentRange&) const = default;
};

// Nothing for any other text: a missing unit, a span with last < first, "*/*",
// numbers of more than 19 digits, spaces or signs.
std::optional<ContentRange> parse_content_range(std::string_view text);

// The request as it was sent, and what the job knows of the file.
struct RangeAsk {
  std::uint64_t resume_from = 0;               // the part file's size; 0: no Range header
  std::optional<std::uint64_t> known_total;    // the file's size, when known before the reply
  std::optional<std::uint64_t> expected_size;  // the size the job was given beforehand
  std::string_view validator;                  // sent as If-Range: the part's version of the file
};

// The parts of a reply's head that decide.
struct RangeReplyHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;
  std::string_view content_range;  // the header's text, empty when absent
  std::string_view validator;      // the reply's strong ETag, else its Last-Modified; empty without
  bool ends_at_close = false;      // an HTTP/1 body that only the close of the connection ends
};

enum class RangeVerdict {
  Whole,         // a success status other than 206 whose size fits: the body is the file from its first byte
  Append,        // a 206 of the part's version that continues the part exactly to the file's end
  PartComplete,  // a 416 naming the part's own size, which every known size agrees with: the part is the file
  StartOver,     // an answer to a resumed request that does not fit: empty the part, ask again
  Refused,       // a reply that cannot be the file: `why` says what it sent
  BadStatus,     // a status outside 200 to 299, or one that has no body (204, 205)
};

struct RangeDecision {
  RangeVerdict verdict = RangeVerdict::BadStatus;
  // Whole: the Content-Length. Append: the file's size from the
  // Content-Range, else the length plus the part's size, else nothing.
  // PartComplete: the part's size.
  std::optional<std::uint64_t> total;
  // Whole, Append: the size the part file must reach exactly, and never pass:
  // the Content-Length or the Content-Range's last byte, else the size the
  // job expects; none when only the body's own framing (chunked coding, the
  // end of an HTTP/2 stream) marks its end. Whatever the reply says must
  // agree with the size the job expects, or the reply is Refused (a plain
  // request) or StartOver (a resumed one); a body that only the close ends
  // is Refused when no size is known at all.
  std::optional<std::uint64_t> end;
  std::string why;  // StartOver, Refused: what did not fit
};

RangeDecision judge_range_reply(const RangeAsk& ask, const RangeReplyHead& head);

}  // namespace velmora::fs::download
