#include "range_reply.h"

#include <fmt/format.h>

#include "common/exact_body.h"

namespace velmora::fs::download {

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange range;
  const std::string_view span = text.substr(0, slash), total = text.substr(slash + 1);
  if (total != "*") {
    range.total = number(total);
    if (!range.total) return std::nullopt;
  }
  if (span == "*") {
    if (!range.total) return std::nullopt;
    return range;
  }
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  range.first = number(span.substr(0, dash));
  range.last = number(span.substr(dash + 1));
  if (!range.first || !range.last || *range.last < *range.first) return std::nullopt;
  return range;
}

RangeDecision judge_range_reply(const RangeAsk& ask, const RangeReplyHead& head) {
  const auto range = parse_content_range(head.content_range);
  if (head.status == 416 && ask.resume_from > 0) {
    // The part reaches (or passes) the end: complete when it is exactly the
    // file, of the size the job knows.
    if (range && range->total && !range->first && *range->total == ask.resume_from) {
      const std::uint64_t n = *range->total;
      std::optional<std::uint64_t> other;  // a known size that disagrees
      if (ask.known_total && *ask.known_total != n) {
        other = ask.known_total;
      } else if (ask.expected_size && *ask.expected_size != n) {
        other = ask.expected_size;
      }
      if (other) {
        return {RangeVerdict::Refused, std::nullopt, std::nullopt,
                fmt::format("416 with Content-Range \"{}\" for a {}-byte file", head.content_range, *other)};
      }
      return {RangeVerdict::PartComplete, ask.resume_from, std::nullopt, {}};
    }
    return {RangeVerdict::StartOver, std::nullopt, std::nullopt,
            fmt::format("416 with Content-Range \"{}\" for a part of {} bytes", head.content_range, ask.resume_from)};
  }
  // A 204 or 205 carries no file, whatever the job expects.
  if (head.status < 200 || head.status > 299 || head.status == 204 || head.status == 205) {
    return {RangeVerdict::BadStatus, std::nullopt, std::nullopt, {}};
  }
  if (head.status != 206) {
    const auto end = common::http::body_end(head.content_length, head.ends_at_close, ask.expected_size);
    if (!end.refusal.empty()) {
      return {RangeVerdict::Refused, std::nullopt, std::nullopt, fmt::format("{} with {}", head.status, end.refusal)};
    }
    return {RangeVerdict::Whole, head.content_length, end.size, {}};
  }

  // The bytes must continue the part exactly, to the file's end.
  const bool fits = range && range->first && *range->first == ask.resume_from &&
                    (!range->total || *range->last + 1 == *range->total) &&
                    (!range->total || !ask.known_total || *range->total == *ask.known_total) &&
                    (!head.content_length || *head.content_length == *range->last - *range->first + 1);
  // The file the range ends must be of the size the job expects.
  if (fits && ask.expected_size && *range->last + 1 != *ask.expected_size) {
    const std::string why =
        fmt::format("206 with Content-Range \"{}\" for a {}-byte file", head.content_range, *ask.expected_size);
    if (ask.resume_from == 0) return {RangeVerdict::Refused, std::nullopt, std::nullopt, why};
    return {RangeVerdict::StartOver, std::nullopt, std::nullopt, why};
  }
  if (!fits) {
    if (ask.resume_from == 0) {
      return {RangeVerdict::Refused, std::nullopt, std::nullopt,
              fmt::format("206 with Content-Range \"{}\" for a request from the first byte", head.content_range)};
    }
    return {RangeVerdict::StartOver, std::nullopt, std::nullopt,
            fmt::format("206 with Content-Range \"{}\" for a part of {} bytes{}", head.content_range, ask.resume_from,
                        ask.known_total ? fmt::format(" of a {}-byte file", *ask.known_total) : std::string())};
  }
  // A server that ignores If-Range sends the rest of whatever it holds now:
  // those bytes continue the part only when they are of the part's version.
  if (ask.resume_from > 0 && (ask.validator.empty() || head.validator != ask.validator)) {
    return {RangeVerdict::StartOver, std::nullopt, std::nullopt,
            fmt::format("206 of the version {} for a part of the version {}",
                        head.validator.empty() ? std::string_view("(none named)") : head.validator, ask.validator)};
  }
  // A fitting range's length is last - first + 1, so this sum is its end.
  const auto total = range->total
                         ? range->total
                         : (head.content_length ? std::optional(*head.content_length + ask.resume_from) : std::nullopt);
  return {RangeVerdict::Append, total, *range->last + 1, {}};
}

}  // namespace velmora::fs::download
