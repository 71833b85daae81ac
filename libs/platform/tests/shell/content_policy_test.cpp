/*
 * Checks how add_policy_origins adds storage origins to the img-src, connect-src, media-src and
 * frame-src directives of a content security policy, while others, such as script-src, keep their
 * sources.
 */
#include "platform/shell/content_policy.h"

#include <gtest/gtest.h>

namespace {

using platform::shell::add_policy_origins;

TEST(ContentPolicy, StorageOriginsJoinTheFourDirectives) {
  struct Row {
    const char* name;
    std::string policy;
    std::vector<std::string> origins;
    std::string expected;
  };
  // Directives that are present keep their place, and missing ones are appended in the order img,
  // connect, media, frame. An appended one copies the sources of default-src first, because a
  // directive of its own ends the browser's fallback to default-src and 'self' would be lost.
  // 'none' is valid only alone, so it gives way to the origins. The last row shows the output
  // form: lower-case names, single spaces, no empty parts.
  const std::vector<Row> rows = {
      {"no origins: unchanged", "default-src 'self'; connect-src 'self'", {}, "default-src 'self'; connect-src 'self'"},
      {"present directives gain the origins; a missing one starts from default-src",
       "default-src 'self'; script-src 'self'; img-src 'self' data:; media-src 'self' blob:; connect-src 'self' "
       "velmora-asset:; frame-ancestors 'none'",
       {"https://store.example", "https://cdn.example:8443"},
       "default-src 'self'; script-src 'self'; img-src 'self' data: https://store.example https://cdn.example:8443; "
       "media-src 'self' blob: https://store.example https://cdn.example:8443; connect-src 'self' velmora-asset: "
       "https://store.example https://cdn.example:8443; frame-ancestors 'none'; frame-src 'self' "
       "https://store.example https://cdn.example:8443"},
      {"'none' is replaced, not extended",
       "default-src 'none'; img-src 'none'",
       {"https://s.example"},
       "default-src 'none'; img-src https://s.example; connect-src https://s.example; media-src https://s.example; "
       "frame-src https://s.example"},
      {"without default-src a missing directive stays missing (it restricts nothing)",
       "script-src 'self'; connect-src 'self'",
       {"https://s.example"},
       "script-src 'self'; connect-src 'self' https://s.example"},
      {"spacing, empty parts and upper-case names",
       " DEFAULT-SRC 'self' ;; Connect-Src  'self' ;",
       {"https://s.example"},
       "default-src 'self'; connect-src 'self' https://s.example; img-src 'self' https://s.example; media-src 'self' "
       "https://s.example; frame-src 'self' https://s.example"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(add_policy_origins(row.policy, row.origins), row.expected);
  }
}

}  // namespace
