#pragma once
// HTTP byte ranges ("Range: bytes=0-1023,2048-") as the asset scheme reads them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::shell {

struct ByteRange {
  std::uint64_t first = 0;  // inclusive
  std::uint64_t last = 0;   // inclusive
  std::uint64_t length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

enum class RangeParse {
  Ignore,         // no usable Range header: answer the whole file (200)
  Ranges,         // satisfiable ranges: answer 206
  Unsatisfiable,  // no range overlaps the file: answer 416
};

struct RangeRequest {
  RangeParse kind = RangeParse::Ignore;
  std::vector<ByteRange> ranges;  // clamped to the file, in request order
};

// Reads a Range header against a file of `total` bytes. A header that is not
// a well-formed "bytes=" set is ignored, as HTTP asks.
RangeRequest parse_byte_ranges(std::optional<std::string_view> header, std::uint64_t total);

}  // namespace platform::shell
