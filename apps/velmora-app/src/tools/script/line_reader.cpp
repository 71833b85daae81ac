/*
 * Pulls the stream in blocks of at most 64 KiB through read_chunk, which feeds the splitter by way
 * of fill, or the bounded text directly in rest. next asks the splitter before it reads, so lines
 * already buffered go out without blocking on the pipe.
 */
#include "tools/script/line_reader.h"

#include <unistd.h>

#include <cerrno>

#include "common/log.h"

namespace velmora::app::tools::script {

namespace {
constexpr std::size_t kChunk = 65536;
constexpr std::string_view kTarget = "velmora_lib::tools::script";
}  // namespace

std::string_view LineReader::read_chunk() {
  if (ended_ || !fd_) {
    ended_ = true;
    return {};
  }
  chunk_.resize(kChunk);
  ssize_t n;
  do {
    n = ::read(fd_.get(), chunk_.data(), kChunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    ended_ = true;
    fd_.reset();
    return {};
  }
  if (clock_) clock_->tick();
  // The view points into chunk_ and holds only until the next read_chunk.
  return std::string_view(chunk_.data(), static_cast<std::size_t>(n));
}

bool LineReader::fill() {
  const auto bytes = read_chunk();
  if (bytes.empty()) return false;
  lines_.feed(bytes);
  return true;
}

void LineReader::report_dropped() {
  if (const auto dropped = lines_.take_dropped()) {
    common::log::warn(
        kTarget, "Over-long output line cut",
        {common::log::field("kept_bytes", lines_.max_line()), common::log::field("dropped_bytes", dropped)});
  }
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    auto line = lines_.next(ended_);
    report_dropped();
    if (line || ended_) return line;
    // The result is not needed: at the end of the stream ended_ is set, and one more round hands
    // out an unfinished last line.
    fill();
  }
}

void LineReader::drain() {
  lines_.clear();
  while (fill()) lines_.clear();
}

std::string LineReader::rest(std::size_t limit) {
  BoundedText text(limit);
  text.append(lines_.take_rest());
  for (auto bytes = read_chunk(); !bytes.empty(); bytes = read_chunk()) text.append(bytes);
  return text.text();
}

}  // namespace velmora::app::tools::script
