/*
 * Turns download tasks into detached copies, and those copies into JSON. The snapshot is taken
 * from the live task first, so serializing it later needs no access to the task table. The
 * snapshot step redacts the address and leaves out the request headers, and the JSON step works
 * only from what remains.
 */
#include "velmora/fs/download/download_task.h"

#include "common/http_client.h"

namespace velmora::fs::download {

using common::Json;

std::string_view to_string(DownloadState state) {
  switch (state) {
    case DownloadState::Queued:
      return "queued";
    case DownloadState::Active:
      return "active";
    case DownloadState::Paused:
      return "paused";
    case DownloadState::Completed:
      return "completed";
    case DownloadState::Failed:
      return "failed";
    case DownloadState::Cancelled:
      return "cancelled";
  }
  return "queued";
}

// Queued, Active and Cancelled carry nothing but their state. Keys here are snake_case while those
// of the enclosing task are camelCase: downloaded_bytes inside the status, downloadedBytes outside
// it.
Json status_json(const DownloadStatus& status) {
  Json out = Json::object();
  out["state"] = std::string(to_string(status.state));
  switch (status.state) {
    case DownloadState::Paused:
      out["downloaded_bytes"] = status.downloaded_bytes;
      break;
    case DownloadState::Completed:
      out["total_bytes"] = status.total_bytes;
      out["elapsed_ms"] = status.elapsed_ms;
      break;
    case DownloadState::Failed:
      out["error"] = status.error;
      out["downloaded_bytes"] = status.downloaded_bytes;
      break;
    default:
      break;
  }
  return out;
}

DownloadTaskSnapshot snapshot_download_job(const DownloadTask& task) {
  DownloadTaskSnapshot s;
  s.id = task.id;
  s.url = common::http::redact_url(task.url);
  // Shows only a name the caller gave; without one the transfer derives the file's name from the
  // address, and this stays "unknown".
  s.filename = task.filename.value_or("unknown");
  // Bytes that are not UTF-8 become U+FFFD when the text is written as JSON.
  s.dest_dir = task.dest_dir.string();
  s.status = task.status;
  s.downloaded_bytes = task.downloaded_bytes;
  s.total_bytes = task.total_bytes;
  s.speed_bps = task.speed_bps;
  s.metadata = task.metadata;
  return s;
}

Json serialize_download_task(const DownloadTaskSnapshot& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["url"] = s.url;
  out["filename"] = s.filename;
  out["destDir"] = s.dest_dir;
  out["status"] = status_json(s.status);
  out["downloadedBytes"] = s.downloaded_bytes;
  // Tests presence, not value: a known total of 0 is written as 0, an unknown one as null.
  out["totalBytes"] = s.total_bytes ? Json(*s.total_bytes) : Json(nullptr);
  out["speedBps"] = s.speed_bps;
  Json metadata = Json::object();
  for (const auto& [k, v] : s.metadata) metadata[k] = v;
  out["metadata"] = std::move(metadata);
  return out;
}

}  // namespace velmora::fs::download
