#pragma once
// The download manager's progress as "quib:download-progress" events, and the
// listing of its jobs (get_quib_download_tasks).

#include <memory>
#include <string>

#include "common/broadcast.h"
#include "lib/router.h"
#include "velmora/fs/download/download_manager.h"

namespace velmora::app::commands::warmup {

inline constexpr std::string_view kDownloadProgressEvent = "quib:download-progress";

// {"downloadedBytes","modelName","speedBps","status","taskId","totalBytes"}, keys sorted.
Json download_progress_event(const velmora::fs::download::DownloadProgress& update, const std::string& model_name);

// Relays every update until the channel closes. A relay that falls behind
// skips the lost updates and goes on.
void forward_download_progress(common::Broadcast<velmora::fs::download::DownloadProgress>::Receiver receiver,
                               std::shared_ptr<AppHandle> app,
                               std::shared_ptr<velmora::fs::download::DownloadManager> manager);

Json list_download_tasks_json(const velmora::fs::download::DownloadManager& manager);

void register_download_commands(Router& router);

}  // namespace velmora::app::commands::warmup
