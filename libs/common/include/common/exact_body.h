#pragma once
// The size a reply's body must have before a file made of it is renamed into
// place, and the count that holds a body to it. A body is the file only when
// it is complete by its own framing and, when the caller knows the file's
// size beforehand, of exactly that size; a body that only the close of the
// connection ends is taken only at a size known beforehand, since a cut one
// cannot be told from a whole one. No I/O here, so both can be fuzzed alone.

#include <cstdint>
#include <optional>
#include <string>

namespace common::http {

struct BodyEnd {
  // The size the body must reach exactly; none when only the body's own
  // framing (chunked coding, the end of an HTTP/2 stream) marks its end.
  std::optional<std::uint64_t> size;
  // Not empty: the reply cannot be the file ("Content-Length 1000 for a
  // 1500-byte file", "no Content-Length or chunked coding for a file of
  // unknown size").
  std::string refusal;
};

// The end of a body with `content_length` (none when the reply states no
// exact size) that `ends_at_close` or not, for a file of `expected` bytes
// when the caller knows its size.
BodyEnd body_end(std::optional<std::uint64_t> content_length, bool ends_at_close,
                 std::optional<std::uint64_t> expected);

// The running size of a body that starts at `start` bytes (a resumed part)
// and must not pass `end`.
class BodyTally {
 public:
  BodyTally() = default;
  BodyTally(std::uint64_t start, std::optional<std::uint64_t> end) : size_(start), end_(end) {}

  // Counts `bytes` more; false, counting nothing, when they would carry the
  // body past its end (its first byte past the end is never taken).
  bool admit(std::uint64_t bytes) {
    if (end_ && (*end_ < size_ || bytes > *end_ - size_)) return false;
    size_ += bytes;
    return true;
  }
  std::uint64_t size() const { return size_; }
  const std::optional<std::uint64_t>& end() const { return end_; }
  // For a body the transfer ended without an error: it reached its end (or
  // has none to reach, its framing having marked it).
  bool complete() const { return !end_ || size_ == *end_; }

 private:
  std::uint64_t size_ = 0;
  std::optional<std::uint64_t> end_;
};

}  // namespace common::http
