/*
 * Turns an HTTP Range header value and a content size into inclusive byte ranges clamped to that
 * size. A missing header, another unit, bad syntax or too many ranges gives a default
 * RangeRequest, meaning the whole file, whereas well-formed ranges that all miss the content give
 * Unsatisfiable. Kept ranges stay in header order and are neither sorted nor merged.
 */
#include "platform/shell/byte_range.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace platform::shell {

namespace {
constexpr std::size_t kMaxRanges = 32;  // more is an abuse, answered as a whole file

// Overflow shows up in ec, and the end-pointer test refuses trailing characters, so "12x" yields
// nothing rather than 12.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

RangeRequest parse_byte_ranges(std::optional<std::string_view> header, std::uint64_t total) {
  RangeRequest out;
  if (!header) return out;
  std::string_view h = common::trim(*header, common::kBlanks);
  constexpr std::string_view kUnit = "bytes=";
  if (h.size() < kUnit.size()) return out;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(h[i])) != kUnit[i]) return out;
  }
  h.remove_prefix(kUnit.size());

  std::vector<ByteRange> ranges;
  bool any_range = false;
  while (true) {
    auto comma = h.find(',');
    std::string_view range_text = common::trim(h.substr(0, comma), common::kBlanks);
    // Empty items, as in "0-1,,5-6", are skipped, but a list made of nothing else counts as
    // malformed.
    if (!range_text.empty()) {
      any_range = true;
      auto dash = range_text.find('-');
      if (dash == std::string_view::npos) return RangeRequest{};
      std::string_view a = common::trim(range_text.substr(0, dash), common::kBlanks);
      std::string_view b = common::trim(range_text.substr(dash + 1), common::kBlanks);
      if (a.empty()) {
        // Suffix range: the last N bytes.
        auto n = number(b);
        if (!n) return RangeRequest{};
        // With a total of 1000, "-200" gives 800-999 and "-5000" gives 0-999; "-0" is well formed
        // but selects nothing.
        if (*n > 0 && total > 0) {
          std::uint64_t len = std::min(*n, total);
          ranges.push_back({total - len, total - 1});
        }
      } else {
        auto first = number(a);
        if (!first) return RangeRequest{};
        std::optional<std::uint64_t> last;
        if (!b.empty()) {
          last = number(b);
          if (!last || *last < *first) return RangeRequest{};
        }
        // Passing this test implies total is at least 1, so total - 1 cannot wrap below.
        if (*first < total) {
          std::uint64_t end = last ? std::min(*last, total - 1) : total - 1;
          ranges.push_back({*first, end});
        }
      }
      if (ranges.size() > kMaxRanges) return RangeRequest{};
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  if (!any_range) return RangeRequest{};
  if (ranges.empty()) {
    out.kind = RangeParse::Unsatisfiable;
    return out;
  }
  out.kind = RangeParse::Ranges;
  out.ranges = std::move(ranges);
  return out;
}

}  // namespace platform::shell
