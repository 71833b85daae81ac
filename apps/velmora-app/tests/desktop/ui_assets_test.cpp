// The interface packed into the program: every entry unpacks to the exact
// bytes of its source file, and every file of the folder is there.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/shell/asset_table.h"

extern const platform::shell::AssetEntry velmora_ui_assets[];
extern const std::size_t velmora_ui_assets_count;

namespace {

namespace fs = std::filesystem;

TEST(UiAssets, EveryEntryDecodesToItsSourceFile) {
  const fs::path root = VELMORA_UI_SOURCE_DIR;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) on_disk.insert("/" + e.path().lexically_relative(root).generic_string());
  }
  platform::shell::AssetTable table({velmora_ui_assets, velmora_ui_assets_count});
  std::set<std::string> packed;
  for (const auto& e : table.entries()) {
    std::string key(e.key, e.key_size);
    SCOPED_TRACE(key);
    packed.insert(key);
    auto bytes = platform::shell::brotli_decode({e.data, e.data_size});
    ASSERT_TRUE(bytes) << bytes.error().message;
    std::ifstream in(root / key.substr(1), std::ios::binary);
    std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(*bytes, source);
  }
  EXPECT_EQ(packed, on_disk);
  auto page = platform::shell::resolve_asset(table, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
}

}  // namespace
