/*
 * Runs the strict UTF-8 check and the lossy conversion over one table, so that valid text passes
 * unchanged and invalid text is repaired.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
  std::string lossy;
};

TEST(Utf8, StrictCheckAndLossyReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  // Each byte that can't be decoded gets its own U+FFFD, even within one broken sequence: "a", E2,
  // 82 becomes "a" and two replacements, not one.
  const Utf8Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "Velmora", true, "Velmora"},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
      {"lone continuation", "a\x80z", false, "a" + r + "z"},
      {"truncated at end", "a\xE2\x82", false, "a" + r + r},
      {"overlong slash", "\xC0\xAF", false, r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"invalid lead byte", "\xFF", false, r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(common::lossy_utf8(c.text), c.lossy);
  }
}

}  // namespace
