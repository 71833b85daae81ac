#pragma once
// The model of a separation run: found in the manifest by tool "tessel", the
// request's tier and the run's backend text, checked in the cache (downloaded
// again when missing or damaged), and handed to the pipeline in one of two
// forms: the cached file's path for "proteus" (its script runner decrypts the
// file itself), the decrypted weights for every in-process engine.
//
// Two runs that need the same model take turns over its cache file: the check,
// the download and the check after it happen under one lock per cache path,
// so the second run finds the first one's download instead of replacing it.

#include <string_view>
#include <variant>

#include "common/result.h"
#include "ovri/models/integrity.h"
#include "ovri/models/model_download.h"
#include "ovri/models/registry.h"

namespace velmora::app::tools::separation_run {

// The path form (the cached .quib file and its entry) or the loaded form (the
// decrypted payload, wiped when released, with the container's name and the entry).
using ResolvedModel = std::variant<ovri::models::CachedModel, ovri::models::PreparedWeights>;

// Errors: "Model resolution failed: {}" (backend "proteus") and "Model loading
// failed: {}" (every other backend), around the registry's text ("No model
// for tessel/{tier}/{backend}", "Integrity check failed for ...", the
// download's and the preparation's texts). Blocking.
common::Result<ResolvedModel> resolve_run_model(const ovri::models::RegistryRef& registry, std::string_view tier,
                                                std::string_view backend);

}  // namespace velmora::app::tools::separation_run
