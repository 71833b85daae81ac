#include "commands/warmup/model_cache.h"

#include "common/destination_lock.h"
#include "common/log.h"
#include "ovri/models/integrity.h"
#include "ovri/models/registry.h"
#include "ovri/models/registry_error.h"

namespace velmora::app::commands::warmup {

namespace dl = velmora::fs::download;
constexpr std::string_view kTarget = "velmora_lib::commands::warmup";
using common::log::field;

ovri::models::RegistryRef registry_of(const AppState& state) {
  return ovri::models::RegistryRef{.models_dir = state.models_dir,
                                   .zelk_base_url = state.registry_base_url,
                                   .manifest = &state.manifest,
                                   .http = &state.registry_http,
                                   .keys = &state.key_provider,
                                   .access_token = state.access_token_cache};
}

common::Result<std::filesystem::path> cache_model(AppState& state, std::string_view tool, std::string_view tier,
                                                  std::string_view engine) {
  auto entry = ovri::models::find_model(state.manifest, tool, tier, engine);
  if (!entry) return common::fail("Failed to get download URL: " + entry.error().message);
  auto url = ovri::models::resolve_download_url(registry_of(state), *entry);
  if (!url) return common::fail("Failed to get download URL: " + url.error().message);
  const auto dest = state.models_dir / entry->id;
  common::log::info(kTarget, "Queuing model download", {field("model", entry->name), field("dest", dest)});
  auto receiver = state.download_manager->subscribe_download_progress();
  const std::string id = state.download_manager->enqueue_download(
      *url, dest, entry->file_name, entry->size_bytes, {}, {{"model_name", entry->name}, {"model_id", entry->id}});
  for (;;) {
    auto received = receiver.recv();
    if (std::holds_alternative<common::Broadcast<dl::DownloadProgress>::Closed>(received)) {
      return common::fail("Download progress channel error: channel closed");
    }
    if (const auto* lag = std::get_if<common::Broadcast<dl::DownloadProgress>::Lagged>(&received)) {
      return common::fail(fmt::format("Download progress channel error: channel lagged by {}", lag->missed));
    }
    const auto& update = std::get<dl::DownloadProgress>(received);
    if (update.task_id != id) continue;
    switch (update.status.state) {
      case dl::DownloadState::Completed: {
        common::log::info(kTarget, "Model download complete", {field("model", entry->name)});
        // The manager never looks inside a file: the model counts as cached
        // only once it passes the integrity check, as on the direct road.
        // The check holds the file's lock, so it never judges (or deletes) a
        // file another road is replacing.
        const auto path = dest / entry->file_name;
        auto turn = common::DestinationLock::acquire(path);
        auto intact = ovri::models::verify_model_file(path, *entry);
        if (!intact) return common::fail(intact.error());
        if (!*intact) {
          std::error_code ec;
          std::filesystem::remove(path, ec);  // a bad file never stays in the cache
          return common::fail(
              ovri::models::registry_error::integrity_failed(entry->file_name, entry->hash, "mismatch after download"));
        }
        return path;
      }
      case dl::DownloadState::Failed:
        return common::fail("Model download failed: " + update.status.error);
      case dl::DownloadState::Cancelled:
        return common::fail("Model download was cancelled");
      default:
        break;
    }
  }
}

}  // namespace velmora::app::commands::warmup
