#pragma once
// A text that may grow without bound, kept within a limit: once more than
// `limit` bytes have come, only its start and its end are kept, and the bytes
// between them are replaced by a marker "\n… [N bytes cut] …\n" (N the
// number of bytes left out). Start, marker and end together never exceed the
// limit. The cuts fall between UTF-8 sequences, so a text that was UTF-8
// stays UTF-8. Memory stays within about twice the limit, however much is
// appended; the caller keeps reading its source to the end.
//
//   BoundedText errors;             // kErrorTextLimit
//   errors.append(line);            // as often as lines come
//   return errors.text();

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::app::tools::script {

// The most a child's error text may hold in a message (64 KiB).
inline constexpr std::size_t kErrorTextLimit = 64 * 1024;

class BoundedText {
 public:
  // `limit` should leave room for the marker (a few dozen bytes).
  explicit BoundedText(std::size_t limit = kErrorTextLimit);

  void append(std::string_view bytes);

  // The whole text when it fits the limit; else its start, the marker and its
  // end.
  std::string text() const;

  bool empty() const { return total_ == 0; }
  std::uint64_t appended() const { return total_; }  // bytes appended in all

 private:
  std::size_t limit_;
  std::size_t head_limit_;  // the start keeps up to this many bytes
  std::size_t tail_limit_;  // the end keeps at least this many (when there are)
  std::string head_;
  std::string tail_;  // the latest bytes after the start filled up
  std::uint64_t total_ = 0;
};

}  // namespace velmora::app::tools::script
