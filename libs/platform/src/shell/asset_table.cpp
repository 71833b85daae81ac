/*
 * Serves files from a table of Brotli-compressed entries held in memory. AssetTable indexes the
 * entries by key; resolve_asset turns a request path into a key through a series of fallbacks,
 * unpacks the entry with brotli_decode and takes the content type from the key that was found. The
 * table copies neither keys nor data, so the entries must outlive it and the spans it returns.
 */
#include "platform/shell/asset_table.h"

#include <brotli/decode.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <memory>

#include "common/log.h"

namespace platform::shell {

namespace {
constexpr std::string_view kTarget = "platform::shell::assets";

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};
using DecoderPtr = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;
}  // namespace

AssetTable::AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {
  index_.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The key is a view of key_size bytes in the entry itself and needs no terminating null.
    index_.emplace(std::string_view(entries[i].key, entries[i].key_size), i);
  }
}

// Returns the bytes still compressed, as a view into the entry.
std::optional<std::span<const unsigned char>> AssetTable::find(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  const AssetEntry& e = entries_[it->second];
  return std::span<const unsigned char>(e.data, e.data_size);
}

// The entire input is offered at once, so a decoder asking for more input means a truncated
// stream, and so does empty input. Output is collected through a fixed buffer because the unpacked
// size is not known beforehand.
common::Result<std::string> brotli_decode(std::span<const unsigned char> compressed) {
  DecoderPtr state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return common::fail("Brotli decoder could not be created", "brotli");
  std::string out;
  std::array<uint8_t, 64 * 1024> buffer;
  size_t available_in = compressed.size();
  const uint8_t* next_in = compressed.data();
  for (;;) {
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Only the filled part is added: with 65000 of the 65536 bytes still free, 536 are appended.
    // This comes before the result is checked, as the last piece arrives together with SUCCESS.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // A stream that ends before its entry does is treated as damaged data.
      if (available_in != 0) return common::fail("Brotli stream has trailing bytes", "brotli");
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return common::fail("Brotli stream is truncated", "brotli");
    return common::fail(
        fmt::format("Brotli stream is corrupt: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))),
        "brotli");
  }
}

// Letter case in the name does not matter, but the table must stay lower case, since only the name
// is converted. An unknown or missing extension gives the general binary type.
std::string_view content_type_for(std::string_view name) {
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Row kTypes[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".ico", "image/vnd.microsoft.icon"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".map", "application/json"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".aif", "audio/aiff"},
      {".aiff", "audio/aiff"},
  };
  auto slash = name.rfind('/');
  // Folders are cut off so that "a/.js" counts as the bare name ".js". It is not longer than its
  // extension, so it gets no type from the table.
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  for (const Row& row : kTypes) {
    if (base.size() > row.ext.size()) {
      bool same = true;
      // The tail includes the dot, so "a.mjs" does not match ".js" and the order of the rows does
      // not matter.
      auto tail = base.substr(base.size() - row.ext.size());
      for (size_t i = 0; i < tail.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(tail[i])) == row.ext[i];
      }
      if (same) return row.type;
    }
  }
  return "application/octet-stream";
}

// For "/docs/" this tries "/docs", "/docs.html", "/docs/index.html" and finally "/index.html". An
// unknown path therefore succeeds with the start page, which lets the page do its own routing; it
// fails only if that page is absent or an entry cannot be unpacked.
common::Result<AssetResponse> resolve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view path = request_path;
  // A plain "/" becomes empty here and so leads to index.html.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string rel;
  if (path.empty()) {
    rel = "index.html";
  } else {
    if (path.front() == '/') path.remove_prefix(1);
    rel = std::string(path);
  }

  std::string key = "/" + rel;
  auto found = table.find(key);
  if (!found) {
    key = "/" + rel + ".html";
    found = table.find(key);
  }
  if (!found) {
    key = "/" + rel + "/index.html";
    found = table.find(key);
  }
  if (!found) {
    common::log::debug(kTarget, fmt::format("Asset `{}` not found; fallback to index.html", rel));
    key = "/index.html";
    found = table.find(key);
    if (!found) return common::fail("Asset table has no index.html", "not_found");
  }
  auto body = brotli_decode(*found);
  if (!body) return common::fail(common::with_context(fmt::format("Asset `{}`: ", key), body.error()));
  AssetResponse response;
  // Taken from the found key, not the request, so "/docs" served from "/docs.html" is text/html.
  // It must come before key is moved away.
  response.content_type = std::string(content_type_for(key));
  response.key = std::move(key);
  response.body = std::move(*body);
  return response;
}

}  // namespace platform::shell
