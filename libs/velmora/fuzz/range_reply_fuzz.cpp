// libFuzzer entry over the Content-Range reader and the verdict on a reply to
// a plain or resumed request. The input is a few lines: status, the part's
// size, the known total, the expected size, the Content-Length (an empty
// line: none), the validator asked for, the reply's validator, then the
// Content-Range text. A parsed range is written back and must read
// again the same; every verdict must keep its promise about the part file.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "range_reply.h"

namespace {

using namespace velmora::fs::download;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto status = maybe_number(next_line(rest));
  RangeAsk ask{.resume_from = maybe_number(next_line(rest)).value_or(0), .known_total = maybe_number(next_line(rest))};
  ask.expected_size = maybe_number(next_line(rest));
  const auto content_length = maybe_number(next_line(rest));
  ask.validator = next_line(rest);
  const std::string_view validator = next_line(rest);
  const std::string_view content_range = rest;
  check_range(content_range);

  const int code = status && *status < 1000 ? static_cast<int>(*status) : 200;
  const RangeDecision d = judge_range_reply(
      ask, {.status = code, .content_length = content_length, .content_range = content_range, .validator = validator});
  const auto range = parse_content_range(content_range);
  switch (d.verdict) {
    case RangeVerdict::Whole:
      check(code >= 200 && code <= 299 && code != 206 && code != 204 && code != 205);
      check(d.total == content_length && d.end == content_length);
      break;
    case RangeVerdict::Append:
      // The bytes continue the part exactly, up to the file's last byte.
      check(code == 206 && range && range->first == ask.resume_from);
      check(d.end == *range->last + 1 && *d.end > ask.resume_from);
      check(!d.total || *d.total == *d.end);
      check(!d.total || !ask.known_total || *d.total == *ask.known_total);
      // Appended only to a part of the same version of the file.
      check(ask.resume_from == 0 || (!ask.validator.empty() && validator == ask.validator));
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
  return 0;
}
