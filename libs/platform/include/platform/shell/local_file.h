#pragma once
// The asset scheme for local files: "velmora-asset://localhost/" followed by
// the percent-encoded absolute path. Answers 200 or 206 (byte ranges, several
// as multipart/byteranges), 403 outside the scope, 404 for missing files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/asset_scope.h"

namespace platform::shell {

struct LocalFileResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the answer's bytes are [stream_offset, end of file) of this
  // file and `body` is empty: large files are streamed, not loaded.
  std::optional<std::filesystem::path> stream_file;
  std::uint64_t stream_offset = 0;
  std::uint64_t stream_length = 0;

  std::optional<std::string_view> header(std::string_view name) const;
};

// Percent-decodes a URI path; nullopt for a broken escape or a NUL byte.
std::optional<std::string> percent_decode(std::string_view encoded);

// `encoded_path` is the request URI's path: "/" followed by the percent-encoded
// absolute path ("/%2Fhome%2Fme%2FStems%2Fa%20b.wav");
// `range` the Range header when the request has one.
LocalFileResponse serve_local_file(std::string_view encoded_path, std::optional<std::string_view> range,
                                   const AssetScope& scope);

}  // namespace platform::shell
