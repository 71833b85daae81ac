/*
 * Answers a page's request for a local file with a status, headers and a body that is streamed
 * from an open descriptor. The encoded path is decoded, resolved to its real location and checked
 * against the scope before the file is opened. The range header then decides between a whole-file,
 * single-range or multipart reply. Each reply is laid out as a list of pieces, literal text or
 * file spans, which FileBody::read later hands out in order.
 */
#include "platform/shell/local_file.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "common/log.h"
#include "common/regular_file.h"
#include "platform/shell/asset_table.h"
#include "platform/shell/byte_range.h"

namespace platform::shell {

namespace {
constexpr std::string_view kTarget = "platform::shell::asset_protocol";
LocalFileResponse status_only(int status) {
  LocalFileResponse r;
  r.status = status;
  r.content_type = "text/plain";
  return r;
}

// Compares whole path components, so "a/../b" is caught while "a/..b" passes. It has to run on the
// decoded path, where an encoded "%2e%2e" has already become "..".
bool climbs(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

std::string boundary() {
  std::random_device rd;
  return fmt::format("velmora-byteranges-{:08x}{:08x}", rd(), rd());
}
}  // namespace

// The first header whose name matches regardless of case wins. The returned view points into
// headers, so it lasts only as long as that entry does. The content type is a separate field and
// is not found here.
std::optional<std::string_view> LocalFileResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) same = std::tolower(k[i]) == std::tolower(name[i]);
    if (same) return v;
  }
  return std::nullopt;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A cut-off or non-hex escape
// fails the whole string, as does a NUL byte, plain or encoded, because system calls would end the
// path there.
std::optional<std::string> percent_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

LocalFileResponse serve_local_file(std::string_view encoded_path, std::optional<std::string_view> range,
                                   const AssetScope& scope) {
  // The URI path is "/" followed by the encoded absolute path ("/%2Fhome%2F...");
  // a path encoded level by level ("/home/me/a%20b.wav") reads the same.
  if (encoded_path.starts_with('/')) encoded_path.remove_prefix(1);
  auto decoded = percent_decode(encoded_path);
  if (!decoded) return status_only(400);
  // "/%2Fhome" decodes to "/home" and is kept, whereas "/home" lost its slash above and gets it
  // back here.
  if (!decoded->starts_with('/')) decoded->insert(0, "/");
  const std::string& path = *decoded;
  if (climbs(path)) return status_only(403);

  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(path), ec);
  if (ec) {
    // Nothing to resolve: refuse what lies outside the scope before saying
    // whether it exists.
    if (!scope.allows(fs::path(path).lexically_normal())) {
      common::log::warn(kTarget, fmt::format("asset protocol not configured to allow the path: {}", path));
      return status_only(403);
    }
    return status_only(ec == std::errc::permission_denied ? 403 : 404);
  }
  // The scope is tested on the canonical path, so a symlink inside the scope that leads outside it
  // is judged by its target.
  if (!scope.allows(real)) {
    common::log::warn(kTarget, fmt::format("asset protocol not configured to allow the path: {}", path));
    return status_only(403);
  }

  // Only a regular file: a FIFO would hold the open (and the page's request) for ever.
  auto file = common::open_regular_file(real, {.follow_links = false});
  if (!file) return status_only(file.error().error_number == ENOENT ? 404 : 403);
  const std::uint64_t total = file->size;

  LocalFileResponse r;
  r.content_type = std::string(content_type_for(real.string()));
  r.headers.emplace_back("Accept-Ranges", "bytes");

  RangeRequest req = parse_byte_ranges(range, total);
  if (req.kind == RangeParse::Unsatisfiable) {
    // This replaces the whole response, dropping the file's content type and Accept-Ranges;
    // Content-Range then tells the client the real size.
    r = status_only(416);
    r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", total));
    return r;
  }

  std::vector<FileBody::Piece> pieces;
  if (req.kind == RangeParse::Ignore) {
    r.status = 200;
    pieces.push_back({.offset = 0, .length = total});
  } else if (req.ranges.size() == 1) {
    r.status = 206;
    const ByteRange& br = req.ranges.front();
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", br.first, br.last, total));
    pieces.push_back({.offset = br.first, .length = br.length()});
  } else {
    r.status = 206;
    const std::string b = boundary();
    for (const ByteRange& br : req.ranges) {
      // Each part repeats the file's own content type, so r.content_type may be switched to the
      // multipart type only after this loop.
      pieces.push_back({.text = fmt::format("--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", b,
                                            r.content_type, br.first, br.last, total)});
      pieces.push_back({.offset = br.first, .length = br.length()});
      pieces.push_back({.text = "\r\n"});
    }
    pieces.push_back({.text = fmt::format("--{}--\r\n", b)});
    r.content_type = "multipart/byteranges; boundary=" + b;
  }
  // The descriptor's ownership passes to the body, which keeps the file open while it is being
  // read.
  r.file_body = std::make_shared<FileBody>(file->fd.release(), std::move(pieces));
  r.headers.emplace_back("Content-Length", std::to_string(r.file_body->size()));
  return r;
}

// A piece with a length above zero is a file span; otherwise its text counts. An empty file gives
// one piece of size zero, which read skips.
FileBody::FileBody(int fd, std::vector<Piece> pieces) : fd_(fd), pieces_(std::move(pieces)) {
  for (const auto& p : pieces_) size_ += p.length > 0 ? p.length : p.text.size();
}

// Returns the bytes written, 0 once all pieces are used up, or -1 with errno set. A call serves at
// most one piece and may return less than n, so a short count is not the end: a 90-byte text read
// with n = 64 gives 64, then 26. piece_ and done_ carry the position between calls.
long long FileBody::read(char* out, std::size_t n) {
  while (piece_ < pieces_.size()) {
    const Piece& p = pieces_[piece_];
    const std::uint64_t length = p.length > 0 ? p.length : p.text.size();
    if (done_ == length) {
      ++piece_;
      done_ = 0;
      continue;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, length - done_));
    if (p.length == 0) {
      std::memcpy(out, p.text.data() + done_, want);
      done_ += want;
      return static_cast<long long>(want);
    }
    for (;;) {
      // The offset is explicit, so the descriptor's own file position does not matter.
      ssize_t got = ::pread(fd_.get(), out, want, static_cast<off_t>(p.offset + done_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) {
        errno = EIO;  // the file is shorter than when it was answered
        return -1;
      }
      done_ += static_cast<std::uint64_t>(got);
      return got;
    }
  }
  return 0;
}

}  // namespace platform::shell
