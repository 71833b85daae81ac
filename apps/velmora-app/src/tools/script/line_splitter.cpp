#include "tools/script/line_splitter.h"

namespace velmora::app::tools::script {

void LineSplitter::feed(std::string_view bytes) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineSplitter::next(bool ended) {
  // A "\n" right after a line that ended at "\r" completes that "\r\n".
  if (after_carriage_return_ && start_ < buffer_.size()) {
    if (buffer_[start_] == '\n') ++start_;
    after_carriage_return_ = false;
  }
  const auto end = carriage_return_ends_ ? buffer_.find_first_of("\r\n", start_) : buffer_.find('\n', start_);
  if (end != std::string::npos) {
    std::size_t stop = end;
    if (buffer_[end] == '\n' && stop > start_ && buffer_[stop - 1] == '\r') --stop;
    std::string line = buffer_.substr(start_, stop - start_);
    start_ = end + 1;
    after_carriage_return_ = buffer_[end] == '\r';
    return line;
  }
  if (ended && start_ < buffer_.size()) {
    std::string line = buffer_.substr(start_);
    start_ = buffer_.size();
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
}

}  // namespace velmora::app::tools::script
