#include "tools/script/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace velmora::app::tools::script {

namespace {
constexpr std::size_t kChunk = 65536;
}  // namespace

bool LineReader::fill() {
  if (ended_ || !fd_.valid()) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t before = buffer_.size();
  buffer_.resize(before + kChunk);
  ssize_t n;
  do {
    n = ::read(fd_.get(), buffer_.data() + before, kChunk);
  } while (n < 0 && errno == EINTR);
  buffer_.resize(before + static_cast<std::size_t>(n > 0 ? n : 0));
  if (n <= 0) {
    ended_ = true;
    fd_.reset();
    return false;
  }
  return true;
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    const auto end = buffer_.find('\n', start_);
    if (end != std::string::npos) {
      std::size_t stop = end;
      if (stop > start_ && buffer_[stop - 1] == '\r') --stop;
      std::string line = buffer_.substr(start_, stop - start_);
      start_ = end + 1;
      return line;
    }
    if (!fill()) break;
  }
  if (start_ < buffer_.size()) {
    std::string line = buffer_.substr(start_);
    start_ = buffer_.size();
    return line;
  }
  return std::nullopt;
}

void LineReader::drain() {
  buffer_.clear();
  start_ = 0;
  while (fill()) {
    buffer_.clear();
  }
}

}  // namespace velmora::app::tools::script
