#pragma once
// The transfer of one download job: into a part file beside the final file,
// resumed by byte range, retried with growing pauses, renamed when complete.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "velmora/fs/download/download_task.h"

namespace velmora::fs::download {

// The User-Agent of every download request: "Anvra/0.1", followed by the
// download service's address in parentheses when the build names one
// (VELMORA_DOWNLOAD_SERVICE_URL; no address is built in).
std::string_view download_user_agent();

struct DownloadError {
  enum class Kind { Http, Io, Cancelled };
  Kind kind = Kind::Http;
  std::string message;
  // "HTTP error: {}", "I/O error: {}", "download cancelled"
  std::string display() const;
};

struct FetchJob {
  std::string url;
  std::filesystem::path dest_dir;
  std::optional<std::string> filename;
  std::optional<std::uint64_t> expected_size;
  StringMap headers;
};

struct FetchResult {
  std::uint64_t bytes = 0;
  std::uint64_t elapsed_ms = 0;
};

using FetchProgressFn =
    std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total, std::uint64_t speed_bps)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct FetchOptions {
  common::http::ClientOptions client = common::http::ClientOptions::from_environment();  // user agent set here
  Sleeper sleep;  // the pauses between attempts; empty: really sleep
  std::chrono::milliseconds report_every{100};
};

// dest_dir / (the job's name, or the address's last segment without its query, or "download")
std::filesystem::path download_file_name(const FetchJob& job);
// The final name's extension followed by ".part" ("model.quib" -> "model.quib.part", "download" -> "download..part").
std::filesystem::path part_file_name(const FetchJob& job);

// One attempt. It holds the destination's lock (common::DestinationLock)
// while it touches the part file. A reply that starts the part file leaves
// its validator (a strong ETag, else Last-Modified) and size beside it
// (common/part_validator.h), removed again with the part; a part file without
// one is started over from the first byte. A resumed request ("Range:
// bytes={part size}-" and "If-Range: {validator}") is checked before a byte
// is appended: a 206 must start at the part's size, end at the last byte and
// agree with the known total; a 416 "bytes */N" completes a part of exactly
// N bytes. Any other answer to a resumed request empties the part file and
// the attempt starts over from the first byte, so a part file never holds
// bytes of two different replies. The part is renamed into place only at the
// size it must have: the job's expected size when it has one (above 0; a
// reply that names another size is refused before a byte is written, "HTTP
// error: 200 with Content-Length 1000 for a 1500-byte file from {address}"),
// else what the reply's framing says; a body that only the close of the
// connection ends is refused without an expected size ("200 with no
// Content-Length or chunked coding for a file of unknown size"). No byte past
// that size is read or written ("stream error: the body runs past 1500
// bytes"), and a body that ends short of it is a stream error ("the body
// ended after 1000 of 1500 bytes", "the connection closed after ...").
// Redirects are followed (common/http_client.h), the Range and If-Range
// headers with them.
std::expected<FetchResult, DownloadError> download_once(const FetchJob& job, const FetchOptions& options,
                                                        const FetchProgressFn& progress,
                                                        const std::atomic<bool>& cancel);

// Up to 4 attempts with pauses of 1, 2 and 4 seconds; a cancelled attempt
// ends at once, and so does a pause (within a hundredth of a second of the
// signal) when no `sleep` replaces it.
std::expected<FetchResult, DownloadError> download_with_retry(const FetchJob& job, const FetchOptions& options,
                                                              const FetchProgressFn& progress,
                                                              const std::atomic<bool>& cancel);

}  // namespace velmora::fs::download
