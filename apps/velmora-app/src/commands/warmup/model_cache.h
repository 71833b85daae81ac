#pragma once
// Filling the model cache through the download manager (the warm-up's road),
// and the registry view of AppState that the download roads read.

#include <atomic>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "ovri/models/model_download.h"
#include "state/app_state.h"

namespace velmora::app::commands::warmup {

ovri::models::RegistryRef registry_of(const AppState& state);

// Finds the model, asks for its download address, hands the job to the
// download manager, waits for its end and checks the file in full
// (ovri::models::check_model_file) under its lock. A file that fails is
// removed and, when `may_fetch_again` (the caller found no damaged file in
// the cache before), fetched and checked once more. Answers
// models/{id}/{file_name}. Errors: "Failed to get download URL: {}",
// "Download progress channel error: {}", "Model download failed: {}",
// "Model download was cancelled" (also once `stop` is raised while waiting
// for the file's lock), the failed copy's text
// (ovri::models::fetched_copy_failed), or the check's own error when it
// cannot run.
common::Result<std::filesystem::path> cache_model(AppState& state, std::string_view tool, std::string_view tier,
                                                  std::string_view engine, bool may_fetch_again = true,
                                                  const std::atomic<bool>* stop = nullptr);

}  // namespace velmora::app::commands::warmup
