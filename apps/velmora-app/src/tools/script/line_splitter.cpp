/*
 * Keeps pending bytes in one buffer with two marks: start_, where the next line begins, and
 * scanned_, up to where the search has come. next moves start_ past each line, and the following
 * feed erases the used front in one step instead of once per line. When an unfinished line passes
 * the maximum, next hands out its head and empties the buffer; feed then discards bytes until the
 * line end, where the count moves from skipped_ to dropped_.
 */
#include "tools/script/line_splitter.h"

#include <algorithm>

namespace velmora::app::tools::script {

std::size_t LineSplitter::find_line_end(std::string_view bytes) const {
  return carriage_return_ends_ ? bytes.find_first_of("\r\n") : bytes.find('\n');
}

// Drops the bytes of an over-long line up to and with its line end.
void LineSplitter::skip_over_long(std::string_view& bytes) {
  const std::size_t end = find_line_end(bytes);
  if (end == std::string_view::npos) {
    skipped_ += bytes.size();
    bytes = {};
    return;
  }
  dropped_ += skipped_ + end;
  skipped_ = 0;
  skipping_ = false;
  after_carriage_return_ = bytes[end] == '\r';
  bytes.remove_prefix(end + 1);
}

void LineSplitter::feed(std::string_view bytes) {
  if (skipping_) {
    skip_over_long(bytes);
    if (bytes.empty()) return;
  }
  if (start_ > 0) {
    buffer_.erase(0, start_);
    // Cannot underflow: next leaves scanned_ at start_ or beyond on every way out.
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineSplitter::next(bool ended) {
  if (skipping_) {  // nothing is buffered while skipping
    if (ended) {
      dropped_ += skipped_;
      skipped_ = 0;
      skipping_ = false;
    }
    return std::nullopt;
  }
  // A "\n" right after a line that ended at "\r" completes that "\r\n".
  if (after_carriage_return_ && start_ < buffer_.size()) {
    // The "\n" may arrive in a later piece than its "\r", so the flag waits for a byte. This step
    // can put start_ one past scanned_, hence the max below.
    if (buffer_[start_] == '\n') ++start_;
    after_carriage_return_ = false;
  }
  // Only bytes not searched before are searched.
  const std::size_t from = std::max(start_, scanned_);
  const std::size_t found = find_line_end(std::string_view(buffer_).substr(from));
  if (found != std::string_view::npos) {
    const std::size_t end = from + found;
    std::size_t stop = end;
    if (buffer_[end] == '\n' && stop > start_ && buffer_[stop - 1] == '\r') --stop;
    std::size_t length = stop - start_;
    if (length > max_line_) {
      // Measured to end, not stop: with max_line_ 4, "abcdef\r\n" gives "abcd" and 3 dropped
      // bytes, "ef" and the "\r", the same count as when the line arrives in pieces.
      dropped_ += end - start_ - max_line_;
      length = max_line_;
    }
    std::string line = buffer_.substr(start_, length);
    start_ = end + 1;
    scanned_ = start_;
    after_carriage_return_ = buffer_[end] == '\r';
    return line;
  }
  scanned_ = buffer_.size();
  const std::size_t pending = buffer_.size() - start_;
  // A last "\r" may still become part of a "\r\n" line end.
  const std::size_t length = !carriage_return_ends_ && pending > 0 && buffer_.back() == '\r' ? pending - 1 : pending;
  // With max_line_ 4, "abcd\r" waits, since a "\n" next would make it a line that fits. If the
  // stream ends there, "abcd" comes out and the "\r" counts as 1 dropped byte.
  if (length > max_line_ || (ended && pending > max_line_)) {
    std::string line = buffer_.substr(start_, max_line_);
    if (ended) {
      dropped_ += pending - max_line_;
    } else {
      skipping_ = true;
      skipped_ = pending - max_line_;
    }
    buffer_.clear();
    start_ = 0;
    scanned_ = 0;
    return line;
  }
  if (ended && pending > 0) {
    std::string line = buffer_.substr(start_);
    start_ = buffer_.size();
    scanned_ = start_;
    return line;
  }
  return std::nullopt;
}

std::string LineSplitter::take_rest() {
  std::string rest = buffer_.substr(start_);
  clear();
  return rest;
}

void LineSplitter::clear() {
  buffer_.clear();
  start_ = 0;
  scanned_ = 0;
  skipping_ = false;
  skipped_ = 0;
}

}  // namespace velmora::app::tools::script
