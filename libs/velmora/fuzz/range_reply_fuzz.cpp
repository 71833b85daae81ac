// libFuzzer entry over the download's decision on a reply, from the head's
// lines to the rename of the part file: the reply head reader (status,
// Content-Length, chunked coding, a body only the close ends, redirects with
// bodies), the Content-Range reader, the verdict on a reply to a plain or a
// resumed request, and the count that holds the body to the size the part
// must reach. The input is the head's lines up to an empty line (as the
// transfer library hands them over), then four lines (the part's size, the
// known total, the expected size, the validator asked for), then one byte of
// flags (bit 0: the transfer ended without an error) and one byte per piece
// of the body (its size). No input may lead to the rename of a part whose
// size differs from what the framing or the expected size says, or to a
// body byte of a redirect, or of a reply the head reader refused.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/exact_body.h"
#include "common/reply_head.h"
#include "range_reply.h"

namespace {

using namespace velmora::fs::download;
namespace http = common::http;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

std::optional<std::uint64_t> maybe_number(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string written(const ContentRange& r) {
  std::string out = "bytes ";
  out += r.first ? std::to_string(*r.first) + "-" + std::to_string(*r.last) : std::string("*");
  out += "/";
  out += r.total ? std::to_string(*r.total) : std::string("*");
  return out;
}

void check_range(std::string_view text) {
  const auto range = parse_content_range(text);
  if (!range) return;
  check(range->first.has_value() == range->last.has_value());
  check(!range->first || *range->first <= *range->last);
  check(range->first || range->total);
  const auto again = parse_content_range(written(*range));
  check(again && *again == *range);
}

// The head's lines up to (and with) the empty one; nothing when they never end.
std::optional<http::HeadVerdict> read_head(std::string_view& rest, http::HeadReader& reader) {
  while (!rest.empty()) {
    if (auto verdict = reader.line(next_line(rest))) return verdict;
  }
  return std::nullopt;
}

void check_verdict(const RangeAsk& ask, const RangeReplyHead& head, const RangeDecision& d) {
  const int code = head.status;
  const auto range = parse_content_range(head.content_range);
  switch (d.verdict) {
    case RangeVerdict::Whole: {
      check(code >= 200 && code <= 299 && code != 206 && code != 204 && code != 205);
      check(d.total == head.content_length);
      const auto end = http::body_end(head.content_length, head.ends_at_close, ask.expected_size);
      check(end.refusal.empty() && d.end == end.size);
      break;
    }
    case RangeVerdict::Append:
      // The bytes continue the part exactly, up to the file's last byte.
      check(code == 206 && range && range->first == ask.resume_from);
      check(d.end == *range->last + 1 && *d.end > ask.resume_from);
      check(!d.total || *d.total == *d.end);
      check(!d.total || !ask.known_total || *d.total == *ask.known_total);
      check(!ask.expected_size || *d.end == *ask.expected_size);
      // Appended only to a part of the same version of the file.
      check(ask.resume_from == 0 || (!ask.validator.empty() && head.validator == ask.validator));
      break;
    case RangeVerdict::PartComplete:
      check(code == 416 && ask.resume_from > 0 && d.total == ask.resume_from && !d.end);
      // Only a part of the size every known size agrees with is the file.
      check(!ask.known_total || *ask.known_total == ask.resume_from);
      check(!ask.expected_size || *ask.expected_size == ask.resume_from);
      break;
    case RangeVerdict::StartOver:
      check(ask.resume_from > 0 && !d.why.empty() && !d.end);
      break;
    case RangeVerdict::Refused:
      check(!d.why.empty() && !d.end);
      break;
    case RangeVerdict::BadStatus:
      check((code < 200 || code > 299 || code == 204 || code == 205) && !d.end);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  http::HeadReader reader;
  const auto verdict = read_head(rest, reader);
  if (!verdict) return 0;
  const http::ResponseHead& head = reader.head();
  // A head that breaks the rules, and a redirect, never get to the part file:
  // the client ends the transfer at their last header line.
  if (verdict->kind == http::HeadVerdict::Kind::Invalid) {
    check(!verdict->why.empty());
    return 0;
  }
  if (verdict->kind == http::HeadVerdict::Kind::Redirect) {
    const int s = head.status;
    check((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !verdict->location.empty());
    return 0;
  }
  // What the head reader gives the verdict is itself consistent.
  check(!(head.ends_at_close && head.content_length));
  check(!(head.headers.contains("content-length") && head.headers.contains("transfer-encoding")));
  check(!head.content_length || head.headers.contains("content-length") || head.status == 204 || head.status == 304);
  check(!head.ends_at_close || (head.status != 204 && head.status != 304));

  RangeAsk ask{.resume_from = maybe_number(next_line(rest)).value_or(0), .known_total = maybe_number(next_line(rest))};
  ask.expected_size = maybe_number(next_line(rest));
  if (ask.expected_size == 0u) ask.expected_size.reset();  // the download's rule: 0 is no size
  ask.validator = next_line(rest);

  const std::string content_range = head.header("content-range");
  std::string validator = head.header("etag");
  if (validator.empty() || validator.starts_with("W/")) validator = head.header("last-modified");
  check_range(content_range);
  const RangeReplyHead reply{.status = head.status,
                             .content_length = head.content_length,
                             .content_range = content_range,
                             .validator = validator,
                             .ends_at_close = head.ends_at_close};
  const RangeDecision d = judge_range_reply(ask, reply);
  check_verdict(ask, reply, d);
  if (d.verdict != RangeVerdict::Whole && d.verdict != RangeVerdict::Append) return 0;

  // The body, piece by piece, as the download writes it.
  const bool ended_cleanly = !rest.empty() && (static_cast<unsigned char>(rest.front()) & 1) != 0;
  if (!rest.empty()) rest.remove_prefix(1);
  const std::uint64_t start = d.verdict == RangeVerdict::Append ? ask.resume_from : 0;
  http::BodyTally tally(start, d.end);
  for (unsigned char piece : rest) {
    const std::uint64_t before = tally.size();
    if (!tally.admit(static_cast<std::uint64_t>(piece) * 97)) {
      check(tally.size() == before);  // nothing of a piece past the end is taken
      return 0;                       // the transfer ends with an error: no rename
    }
    check(!d.end || tally.size() <= *d.end);
  }
  if (!ended_cleanly || !tally.complete()) return 0;

  // The part is renamed into place: its size is what everything says.
  const std::uint64_t final_size = tally.size();
  check(!d.end || final_size == *d.end);
  check(!ask.expected_size || final_size == *ask.expected_size);
  if (d.verdict == RangeVerdict::Whole) check(!head.content_length || final_size == *head.content_length);
  if (d.verdict == RangeVerdict::Append) {
    const auto range = parse_content_range(content_range);
    check(range && final_size == *range->last + 1);
    check(!head.content_length || final_size == ask.resume_from + *head.content_length);
  }
  // A body that only the close ended counts only at a size known beforehand.
  check(!head.ends_at_close || d.end);
  return 0;
}
