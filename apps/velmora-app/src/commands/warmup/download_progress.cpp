/*
 * Turns the download manager's updates into window events and lists its jobs as JSON. The relay
 * loops in its caller's thread: it waits for an update, finds the model name that belongs to the
 * task id, builds the event and emits it, and returns once the channel closes.
 */
#include "commands/warmup/download_progress.h"

#include <map>

#include "common/log.h"

namespace velmora::app::commands::warmup {

namespace dl = velmora::fs::download;

Json download_progress_event(const dl::DownloadProgress& update, const std::string& model_name) {
  // Texts from outside (error descriptions, addresses, model names) may hold
  // bytes that are not UTF-8: they become U+FFFD instead of ending the relay.
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  nlohmann::json event;  // members sorted by name
  event["downloadedBytes"] = update.downloaded_bytes;
  event["modelName"] = model_name;
  event["speedBps"] = update.speed_bps;
  // The status is dumped with replacement and parsed back, so its texts are valid UTF-8 before
  // they join the event.
  event["status"] = nlohmann::json::parse(dl::status_json(update.status).dump(-1, ' ', false, replace));
  event["taskId"] = update.task_id;
  // An unknown size is sent as null, which keeps it apart from a real size of 0.
  event["totalBytes"] = update.total_bytes ? nlohmann::json(*update.total_bytes) : nlohmann::json(nullptr);
  // The second round trip cleans the model name and task id the same way and carries the sorted
  // key order into Json.
  return Json::parse(event.dump(-1, ' ', false, replace));
}

void forward_download_progress(common::Broadcast<dl::DownloadProgress>::Receiver receiver,
                               std::shared_ptr<AppHandle> app, std::shared_ptr<dl::DownloadManager> manager) {
  // Names already found, by task id, so that later updates of a task need no further question to
  // the manager.
  std::map<std::string, std::string> names;
  for (;;) {
    auto received = receiver.recv();
    if (std::holds_alternative<common::Broadcast<dl::DownloadProgress>::Closed>(received)) return;
    if (const auto* lag = std::get_if<common::Broadcast<dl::DownloadProgress>::Lagged>(&received)) {
      common::log::warn("velmora_lib::commands::warmup", "download progress relay lagged; skipping ahead",
                        {common::log::field("missed", lag->missed)});
      continue;
    }
    const auto& update = std::get<dl::DownloadProgress>(received);
    std::string name;
    if (auto it = names.find(update.task_id); it != names.end()) {
      name = it->second;
    } else if (auto job = manager->get_download_task(update.task_id)) {
      // Only a name that was found and is not empty is remembered. Otherwise this event carries ""
      // and the next update of the task looks again.
      auto m = job->metadata.find("model_name");
      if (m != job->metadata.end() && !m->second.empty()) {
        name = m->second;
        names.emplace(update.task_id, name);
      }
    }
    // Without an app the updates are still drained, but nothing is emitted.
    if (app) app->emit(kDownloadProgressEvent, download_progress_event(update, name));
  }
}

Json list_download_tasks_json(const dl::DownloadManager& manager) {
  Json out = Json::array();
  for (const auto& job : manager.list_download_tasks()) out.push_back(dl::serialize_download_task(job));
  return out;
}

void register_download_commands(Router& router) {
  router.add("get_quib_download_tasks", Run::Task, {},
             [](Context& ctx) -> Reply { return list_download_tasks_json(*ctx.state.app_state->download_manager); });
}

}  // namespace velmora::app::commands::warmup
