/*
 * Brings one model file into the cache and answers its path only after the file has passed its
 * check. cache_model finds the manifest entry, has fetch_through_manager queue the download and
 * wait for its last update, then checks the file under the destination lock. A copy that fails may
 * lead to one more round. The download and the check share no result: they meet only at the path
 * built from the entry's id and file name.
 */
#include "commands/warmup/model_cache.h"

#include "common/destination_lock.h"
#include "common/log.h"
#include "ovri/models/model_check.h"
#include "ovri/models/registry.h"
#include "ovri/models/registry_error.h"

namespace velmora::app::commands::warmup {

namespace dl = velmora::fs::download;
constexpr std::string_view kTarget = "velmora_lib::commands::warmup";
using common::log::field;

// The view points into state for the manifest, the HTTP client and the keys, so state must outlive
// it.
ovri::models::RegistryRef registry_of(const AppState& state) {
  return ovri::models::RegistryRef{.models_dir = state.models_dir,
                                   .zelk_base_url = state.registry_base_url,
                                   .manifest = &state.manifest,
                                   .http = &state.registry_http,
                                   .keys = &state.key_provider,
                                   .access_token = state.access_token_cache};
}

namespace {

// Hands one download of the entry to the download manager and waits for its end.
common::Result<void> fetch_through_manager(AppState& state, const ovri::models::ModelEntry& entry) {
  auto url = ovri::models::resolve_download_url(registry_of(state), entry);
  if (!url) return common::fail("Failed to get download URL: " + url.error().message);
  // This is the folder; the file name goes to the manager separately. cache_model joins the same
  // parts for its check, so id "a" and file "b.bin" must give models_dir/a/b.bin in both places.
  const auto dest = state.models_dir / entry.id;
  common::log::info(kTarget, "Queuing model download", {field("model", entry.name), field("dest", dest)});
  // Subscribing comes before queuing: a short download could otherwise end before anyone listens,
  // and the loop below would wait for an update that has already gone by.
  auto receiver = state.download_manager->subscribe_download_progress();
  const std::string id = state.download_manager->enqueue_download(*url, dest, entry.file_name, entry.size_bytes, {},
                                                                  {{"model_name", entry.name}, {"model_id", entry.id}});
  for (;;) {
    auto received = receiver.recv();
    if (std::holds_alternative<common::Broadcast<dl::DownloadProgress>::Closed>(received)) {
      return common::fail("Download progress channel error: channel closed");
    }
    if (const auto* lag = std::get_if<common::Broadcast<dl::DownloadProgress>::Lagged>(&received)) {
      // A lag ends the wait, unlike in the progress relay: the lost updates may include the final
      // one of this job, which would not come again.
      return common::fail(fmt::format("Download progress channel error: channel lagged by {}", lag->missed));
    }
    const auto& update = std::get<dl::DownloadProgress>(received);
    // The channel carries the updates of other downloads too; only those of the job queued above
    // count.
    if (update.task_id != id) continue;
    switch (update.status.state) {
      case dl::DownloadState::Completed:
        common::log::info(kTarget, "Model download complete", {field("model", entry.name)});
        return {};
      case dl::DownloadState::Failed:
        return common::fail("Model download failed: " + update.status.error);
      case dl::DownloadState::Cancelled:
        return common::fail("Model download was cancelled");
      // The job has not ended yet, so the loop waits for the next update.
      default:
        break;
    }
  }
}

}  // namespace

common::Result<std::filesystem::path> cache_model(AppState& state, std::string_view tool, std::string_view tier,
                                                  std::string_view engine, bool may_fetch_again,
                                                  const std::atomic<bool>* stop) {
  auto entry = ovri::models::find_model(state.manifest, tool, tier, engine);
  if (!entry) return common::fail("Failed to get download URL: " + entry.error().message);
  const auto path = state.models_dir / entry->id / entry->file_name;
  for (;;) {
    if (auto fetched = fetch_through_manager(state, *entry); !fetched) return common::fail(fetched.error());
    // The manager never looks inside a file: the model counts as cached only
    // once it passes the whole check, as on the direct road. The check holds
    // the file's lock, so it never judges (or removes) a file another road
    // is replacing.
    auto turn = common::DestinationLock::acquire(path, stop);
    // The lock lives for one round of the loop, so it is given up before another download begins.
    if (!turn) return common::fail("Model download was cancelled");
    auto check =
        ovri::models::check_model_file(path, *entry, &state.key_provider, ovri::models::CheckDepth::Fresh, stop);
    // An error here means the check could not be carried out, which says nothing about the file,
    // so no new download is tried.
    if (!check) return common::fail(check.error());
    if (check->whole()) return path;
    // A check that is not whole may give no reason; the missing file then serves as the reason in
    // the error text.
    const common::Error why = check->why.value_or(ovri::models::registry_error::io("the downloaded file is gone"));
    if (!may_fetch_again) return common::fail(ovri::models::fetched_copy_failed(*entry, why));
    // Clearing the flag bounds the loop. Entered with true, a first bad copy comes through here
    // and a second one returns above, two downloads at most; entered with false, the first bad
    // copy is final.
    may_fetch_again = false;
    common::log::info(kTarget, "Downloaded model failed its check — downloading it again",
                      {field("model", entry->name)});
  }
}

}  // namespace velmora::app::commands::warmup
