#pragma once
// The interface's files, compressed at build time into a read-only table that
// is compiled into the program, and the rule by which the page scheme finds
// a file for a request path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace platform::shell {

// One file: "/" + its path below the build folder, and its bytes as one
// Brotli stream. Generated tables are arrays of these.
struct AssetEntry {
  const char* key;
  std::size_t key_size;
  const unsigned char* data;
  std::size_t data_size;
};

// Finds an entry by its exact key in constant time.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const AssetEntry> entries);

  std::optional<std::span<const unsigned char>> find(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::span<const AssetEntry> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Unpacks one Brotli stream.
common::Result<std::string> brotli_decode(std::span<const unsigned char> compressed);

// The content type the page scheme sends for a file name.
std::string_view content_type_for(std::string_view file_name);

struct AssetResponse {
  int status = 200;
  std::string key;           // the entry that answered, e.g. "/index.html"
  std::string content_type;  // from the key's extension
  std::string body;          // unpacked bytes
};

// Answers a request path of the page scheme:
//   drop one trailing "/"; empty -> "index.html", else drop one leading "/";
//   then "/" + path, "/" + path + ".html", "/" + path + "/index.html";
//   else fall back to "/index.html" (client-side routes).
// Fails only when an entry cannot be unpacked or the table has no index.html.
common::Result<AssetResponse> resolve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace platform::shell
