#include "tools/script/bounded_text.h"

#include <algorithm>

namespace velmora::app::tools::script {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the sequence a lead byte begins (1 for anything else).
std::size_t sequence_length(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// `text` without a last UTF-8 sequence that it holds only the start of.
std::string_view without_split_end(std::string_view text) {
  const std::size_t look = std::min<std::size_t>(text.size(), 4);
  for (std::size_t back = 1; back <= look; ++back) {
    const std::size_t at = text.size() - back;
    if (is_continuation(text[at])) continue;
    if (sequence_length(text[at]) > back) return text.substr(0, at);
    break;
  }
  return text;
}

// `text` without the continuation bytes of a sequence that began before it.
std::string_view without_split_start(std::string_view text) {
  std::size_t skip = 0;
  while (skip < text.size() && skip < 3 && is_continuation(text[skip])) ++skip;
  return text.substr(skip);
}

std::string marker(std::uint64_t cut) { return "\n… [" + std::to_string(cut) + " bytes cut] …\n"; }

}  // namespace

BoundedText::BoundedText(std::size_t limit) : limit_(limit), head_limit_(limit / 2), tail_limit_(limit - limit / 2) {}

void BoundedText::append(std::string_view bytes) {
  total_ += bytes.size();
  if (head_.size() < head_limit_) {
    const std::size_t take = std::min(bytes.size(), head_limit_ - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  if (bytes.size() >= tail_limit_) {
    tail_.assign(bytes.substr(bytes.size() - tail_limit_));
    return;
  }
  tail_.append(bytes);
  // Trimmed in steps of at least the kept size: each byte is moved a bounded
  // number of times.
  if (tail_.size() > 2 * tail_limit_) tail_.erase(0, tail_.size() - tail_limit_);
}

std::string BoundedText::text() const {
  if (total_ <= limit_) return head_ + tail_;  // nothing was dropped
  const std::string_view head = without_split_end(head_);
  // Room for the end with the longest marker this text could need.
  const std::size_t used = head.size() + marker(total_).size();
  const std::size_t room = used < limit_ ? limit_ - used : 0;
  std::string_view tail = tail_;
  if (tail.size() > room) tail.remove_prefix(tail.size() - room);
  tail = without_split_start(tail);
  const std::uint64_t cut = total_ - head.size() - tail.size();
  std::string out;
  out.reserve(limit_);
  out.append(head);
  out.append(marker(cut));
  out.append(tail);
  return out;
}

}  // namespace velmora::app::tools::script
