#pragma once
// The model download manager: jobs in a table, started in the order they were
// added, one at a time, each transfer on a thread of its own that the manager
// owns, and every change of a job published on a broadcast channel of 256
// messages.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/broadcast.h"
#include "velmora/fs/download/download_task.h"
#include "velmora/fs/download/fetch.h"

namespace velmora::fs::download {

class DownloadManager {
 public:
  static constexpr size_t kProgressSlots = 256;

  explicit DownloadManager(FetchOptions options = {});
  // Raises every running job's cancel signal and joins the transfers' threads
  // (and the manager's own); no queued job starts any more.
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Adds a job and starts it when nothing else is active. Returns its id.
  std::string enqueue_download(std::string url, std::filesystem::path dest_dir, std::optional<std::string> filename,
                               std::optional<std::uint64_t> expected_size, StringMap headers, StringMap metadata);

  common::Broadcast<DownloadProgress>::Receiver subscribe_download_progress();
  common::Broadcast<DownloadProgress>& progress();

  // Every job ever added, in the order of hand-over.
  std::vector<DownloadTaskSnapshot> list_download_tasks() const;
  std::optional<DownloadTaskSnapshot> get_download_task(const std::string& id) const;

  // Raises a job's cancel signal; false for an unknown id.
  bool cancel_download(const std::string& id);

  struct Shared;

 private:
  std::unique_ptr<Shared> shared_;
};

}  // namespace velmora::fs::download
