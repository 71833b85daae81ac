/*
 * Checks a table of Brotli-packed web assets against the folder it was packed from. The first test
 * decodes each entry and compares it with its source file, the second sends request paths through
 * resolve_asset, and the last covers broken streams and a table without an index page. The linked
 * fixture array and the SHELL_FIXTURE_ASSETS folder must hold the same files, or the comparisons
 * fail.
 */
#include "platform/shell/asset_table.h"
#include "test_support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

// Without extern a const array at namespace scope would be private to this file. Its bound is
// unknown here, so the count comes as a separate symbol.
extern const platform::shell::AssetEntry shell_fixture_assets[];
extern const std::size_t shell_fixture_assets_count;

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

AssetTable fixture_table() { return AssetTable({shell_fixture_assets, shell_fixture_assets_count}); }

using test_support::read_file;

TEST(AssetTable, EveryEntryDecodesToItsSourceFile) {
  const fs::path root = SHELL_FIXTURE_ASSETS;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Keys are the path below the root with forward slashes and a leading one, such as
    // "/docs/index.html".
    if (e.is_regular_file()) on_disk.insert("/" + e.path().lexically_relative(root).generic_string());
  }
  AssetTable table = fixture_table();
  std::set<std::string> packed;
  for (const AssetEntry& e : table.entries()) {
    std::string key(e.key, e.key_size);
    SCOPED_TRACE(key);
    packed.insert(key);
    auto bytes = brotli_decode({e.data, e.data_size});
    ASSERT_TRUE(bytes) << bytes.error().message;
    // The leading slash has to go: joining root with an absolute path would discard root.
    EXPECT_EQ(*bytes, read_file(root / key.substr(1)));
    EXPECT_GE(e.data_size, 1u);  // an empty file is still one Brotli stream
  }
  // Comparing the sets also catches a file on disk that was never packed, which the loop over the
  // entries cannot see.
  EXPECT_EQ(packed, on_disk);
}

TEST(AssetTable, LookupRule) {
  struct Row {
    const char* name;
    const char* path;
    const char* key;
    const char* type;
  };
  // A path may name a file, a page without ".html" or a folder with an index; what matches none of
  // these gets /index.html with status 200. The type follows the key that was found, not the path
  // asked for. "//about" loses one slash, and the "/about" that remains is not the name "about",
  // so it falls back.
  const Row rows[] = {
      {"root", "/", "/index.html", "text/html"},
      {"empty path", "", "/index.html", "text/html"},
      {"exact file", "/app.manifest.json", "/app.manifest.json", "application/json"},
      {"without leading slash", "styles-FIXTURE.css", "/styles-FIXTURE.css", "text/css"},
      {"page by name", "/about", "/about.html", "text/html"},
      {"folder index", "/docs", "/docs/index.html", "text/html"},
      {"folder index, trailing slash", "/docs/", "/docs/index.html", "text/html"},
      {"client route", "/tools/tessel", "/index.html", "text/html"},
      {"client route, trailing slash", "/settings/", "/index.html", "text/html"},
      {"empty script", "/chunk-EMPTY00.js", "/chunk-EMPTY00.js", "text/javascript"},
      {"icon", "/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"no extension", "/_redirects", "/_redirects", "application/octet-stream"},
      {"only one slash is dropped", "//about", "/index.html", "text/html"},
  };
  AssetTable table = fixture_table();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = resolve_asset(table, row.path);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->key, row.key);
    EXPECT_EQ(r->content_type, row.type);
    EXPECT_EQ(r->body, read_file(fs::path(SHELL_FIXTURE_ASSETS) / std::string(row.key).substr(1)));
  }
  auto empty = resolve_asset(table, "/chunk-EMPTY00.js");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->body.empty());
}

TEST(AssetTable, BrokenStreamsAndMissingPage) {
  AssetTable table = fixture_table();
  auto packed = table.find("/index.html");
  ASSERT_TRUE(packed);
  // With at least 5 bytes the half taken below has 2 or more, a started stream and not an empty
  // one.
  ASSERT_GT(packed->size(), 4u);
  auto truncated = brotli_decode(packed->first(packed->size() / 2));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message, "Brotli stream is truncated");

  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  auto corrupt = brotli_decode(garbage);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().message.starts_with("Brotli stream is corrupt")) << corrupt.error().message;

  // With no entries even the fallback page is missing, so this is an error and not a 200 answer.
  AssetTable empty;
  auto none = resolve_asset(empty, "/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Asset table has no index.html");
}

}  // namespace
}  // namespace platform::shell
