#pragma once
// Filling the model cache through the download manager (the warm-up's road),
// and the registry view of AppState that the download roads read.

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "ovri/models/model_download.h"
#include "state/app_state.h"

namespace velmora::app::commands::warmup {

ovri::models::RegistryRef registry_of(const AppState& state);

// Finds the model, asks for its download address, hands the job to the
// download manager, waits for its end and checks the file's integrity.
// Answers models/{id}/{file_name}. Errors: "Failed to get download URL: {}",
// "Download progress channel error: {}", "Model download failed: {}",
// "Model download was cancelled", "Integrity check failed for {}: expected {},
// got mismatch after download" (the file is deleted), or the check's own
// error when it cannot run.
common::Result<std::filesystem::path> cache_model(AppState& state, std::string_view tool, std::string_view tier,
                                                  std::string_view engine);

}  // namespace velmora::app::commands::warmup
