/*
 * Feeds lists of storage origins to `parse_storage_origins` row by row and compares the accepted
 * and the refused entries, both in input order.
 */
#include "lib/storage_origins.h"

#include <gtest/gtest.h>

namespace {

using velmora::app::parse_storage_origins;

TEST(StorageOrigins, OnlyPlainOriginsReachThePolicy) {
  struct Row {
    const char* name;
    const char* text;
    bool loopback;
    std::vector<std::string> origins;
    std::vector<std::string> refused;
  };
  const std::vector<Row> rows = {
      {"unset", "", false, {}, {}},
      {"two, by space and comma, normalised and once each",
       "https://Store.Example.com  https://cdn.example.com:8443/, https://store.example.com:443",
       false,
       {"https://store.example.com", "https://cdn.example.com:8443"},
       {}},
      {"plain http only to loopback, and only when allowed",
       "http://127.0.0.1:9000 http://[::1]:9001 http://store.example",
       true,
       {"http://127.0.0.1:9000", "http://[::1]:9001"},
       {"http://store.example"}},
      {"loopback http without the test setting", "http://127.0.0.1:9000", false, {}, {"http://127.0.0.1:9000"}},
      {"anything that would add to the policy",
       "https://a.example;script-src https://*.example https://u@a.example https://a.example/x https://a.example?q "
       "'unsafe-inline' data: *",
       false,
       {},
       {"https://a.example;script-src", "https://*.example", "https://u@a.example", "https://a.example/x",
        "https://a.example?q", "'unsafe-inline'", "data:", "*"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_storage_origins(row.text, {.allow_loopback_http = row.loopback});
    EXPECT_EQ(parsed.origins, row.origins);
    EXPECT_EQ(parsed.refused, row.refused);
  }
}

}  // namespace
