#pragma once
// One download job of the download manager, its status, the copy that
// listings hand out, the progress message, and their JSON forms.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velmora::fs::download {

enum class DownloadState { Queued, Active, Paused, Completed, Failed, Cancelled };

// "queued", "active", "paused", "completed", "failed", "cancelled"
std::string_view to_string(DownloadState state);

struct DownloadStatus {
  DownloadState state = DownloadState::Queued;
  std::uint64_t downloaded_bytes = 0;  // paused, failed
  std::uint64_t total_bytes = 0;       // completed
  std::uint64_t elapsed_ms = 0;        // completed
  std::string error;                   // failed

  bool operator==(const DownloadStatus&) const = default;
};

// {"state": text, then the values the state carries in their fixed order}.
common::Json status_json(const DownloadStatus& status);

using StringMap = std::map<std::string, std::string>;

struct DownloadTask {
  std::string id;  // UUID v7
  std::string url;
  std::filesystem::path dest_dir;
  std::optional<std::string> filename;
  std::optional<std::uint64_t> expected_size;
  StringMap headers;
  StringMap metadata;  // model downloads: "model_name", "model_id"
  DownloadStatus status;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t speed_bps = 0;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

struct DownloadTaskSnapshot {
  std::string id;
  std::string url;       // the address with its query string cut (signed addresses stay private)
  std::string filename;  // "unknown" without one
  std::string dest_dir;
  DownloadStatus status;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t speed_bps = 0;
  StringMap metadata;
};

struct DownloadProgress {
  std::string task_id;
  DownloadStatus status;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t speed_bps = 0;
};
using ProgressUpdate = DownloadProgress;

DownloadTaskSnapshot snapshot_download_job(const DownloadTask& task);

// {"id","url","filename","destDir","status","downloadedBytes","totalBytes","speedBps","metadata"}
common::Json serialize_download_task(const DownloadTaskSnapshot& snapshot);

}  // namespace velmora::fs::download
