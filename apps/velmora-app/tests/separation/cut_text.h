#pragma once
// Checks a text that was kept within a bound (tools/script/bounded_text.h)
// against the text it stands for, which the test describes byte by byte: the
// kept start and end are that text's own, the marker between them counts the
// bytes left out, and the whole stays within the bound.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace separation_test {

// `text` keeps the start and the end of a text of `total` bytes whose byte at
// position i is `byte_at(i)`, within `limit` bytes.
inline void expect_cut_text(std::string_view text, std::uint64_t total,
                            const std::function<char(std::uint64_t)>& byte_at, std::size_t limit) {
  EXPECT_LE(text.size(), limit);
  const std::string_view open = "\n… [";
  const std::string_view close = " bytes cut] …\n";
  const auto at = text.find(open);
  ASSERT_NE(at, std::string_view::npos) << "no cut marker";
  const auto count_end = text.find(close, at);
  ASSERT_NE(count_end, std::string_view::npos) << "no cut marker";
  const std::string_view head = text.substr(0, at);
  const std::string_view tail = text.substr(count_end + close.size());
  const std::uint64_t cut = std::stoull(std::string(text.substr(at + open.size(), count_end - at - open.size())));
  // Both ends are substantial, and nothing is counted twice or lost.
  EXPECT_GE(head.size(), limit / 4);
  EXPECT_GE(tail.size(), limit / 4);
  EXPECT_EQ(head.size() + cut + tail.size(), total);
  for (std::size_t i = 0; i < head.size(); ++i) {
    ASSERT_EQ(head[i], byte_at(i)) << "start, byte " << i;
  }
  const std::uint64_t tail_start = total - tail.size();
  for (std::size_t i = 0; i < tail.size(); ++i) {
    ASSERT_EQ(tail[i], byte_at(tail_start + i)) << "end, byte " << tail_start + i;
  }
}

}  // namespace separation_test
