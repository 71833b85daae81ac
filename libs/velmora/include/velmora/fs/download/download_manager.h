#pragma once
// The model download manager: its jobs, and a broadcast of progress changes
// with room for 256 updates.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/broadcast.h"

namespace velmora::fs::download {

enum class DownloadState { Queued, Active, Paused, Completed, Failed, Cancelled };

struct DownloadStatus {
  DownloadState state = DownloadState::Queued;
  std::uint64_t downloaded_bytes = 0;  // paused, failed
  std::uint64_t total_bytes = 0;       // completed
  std::uint64_t elapsed_ms = 0;        // completed
  std::string error;                   // failed
};

struct ProgressUpdate {
  std::string task_id;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t speed_bps = 0;
  DownloadStatus status;
};

class DownloadManager {
 public:
  static constexpr size_t kProgressSlots = 256;

  DownloadManager() : progress_(kProgressSlots) {}

  common::Broadcast<ProgressUpdate>& progress() { return progress_; }

 private:
  common::Broadcast<ProgressUpdate> progress_;
};

}  // namespace velmora::fs::download
