#pragma once
// The asset scheme for local files: "velmora-asset://localhost/" followed by
// the percent-encoded absolute path. Answers 200 or 206 (byte ranges, several
// as multipart/byteranges), 403 outside the scope, 404 for missing files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "platform/shell/asset_scope.h"

namespace platform::shell {

// The bytes of an answer that come from a file: literal texts (the parts'
// heads of a multipart answer) and spans of the file, read in order and in
// pieces as the web view asks for them, so no range is ever held in memory
// whole. It keeps the file that was checked open, so the bytes served are
// that file's. Read from one thread at a time.
class FileBody {
 public:
  struct Piece {
    std::string text;          // sent as it is, when `length` is 0
    std::uint64_t offset = 0;  // else `length` bytes of the file from `offset`
    std::uint64_t length = 0;
  };
  // Takes `fd` (closed with the body).
  FileBody(int fd, std::vector<Piece> pieces);
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uint64_t size() const { return size_; }
  // Up to `n` of the next bytes into `out`; 0 at the end, -1 when the file
  // cannot be read (errno tells why; a file that shrank reads as EIO).
  long long read(char* out, std::size_t n);

 private:
  common::UniqueFd fd_;
  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0;
  std::size_t piece_ = 0;   // the piece being read
  std::uint64_t done_ = 0;  // bytes of it already read
};

struct LocalFileResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // answers without file bytes (errors)
  // The answer's bytes for 200 and 206: the whole file, one range, or the
  // parts of a multipart answer. `body` is then empty.
  std::shared_ptr<FileBody> file_body;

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
