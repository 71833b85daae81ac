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

// The User-Agent of every download request.
inline constexpr std::string_view kDownloadUserAgent = "Anvra/0.1 (https://downloads.tarnic.com)";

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

std::expected<FetchResult, DownloadError> download_once(const FetchJob& job, const FetchOptions& options,
                                                        const FetchProgressFn& progress,
                                                        const std::atomic<bool>& cancel);

// Up to 4 attempts with pauses of 1, 2 and 4 seconds; a cancelled attempt ends at once.
std::expected<FetchResult, DownloadError> download_with_retry(const FetchJob& job, const FetchOptions& options,
                                                              const FetchProgressFn& progress,
                                                              const std::atomic<bool>& cancel);

}  // namespace velmora::fs::download
