#include "tools/script/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace velmora::app::tools::script {

namespace {
constexpr std::size_t kChunk = 65536;
}  // namespace

bool LineReader::fill() {
  if (ended_ || !fd_.valid()) {
    ended_ = true;
    return false;
  }
  chunk_.resize(kChunk);
  ssize_t n;
  do {
    n = ::read(fd_.get(), chunk_.data(), kChunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    ended_ = true;
    fd_.reset();
    return false;
  }
  lines_.feed(std::string_view(chunk_.data(), static_cast<std::size_t>(n)));
  return true;
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    auto line = lines_.next(ended_);
    if (line || ended_) return line;
    fill();
  }
}

void LineReader::drain() {
  lines_.clear();
  while (fill()) lines_.clear();
}

std::string LineReader::rest() {
  while (fill()) {
  }
  return lines_.take_rest();
}

}  // namespace velmora::app::tools::script
