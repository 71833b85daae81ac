#pragma once
// The model registry's errors: one kind per failure, each with its fixed
// display text. They are common::Error values whose `kind` is one of these.

#include <string>
#include <string_view>

#include "common/result.h"

namespace ovri::models::registry_error {

inline constexpr std::string_view kNotFound = "not_found";              // "Model not found in registry: {}"
inline constexpr std::string_view kNoModel = "no_model";                // "No model for {}/{}/{}"
inline constexpr std::string_view kDownloadFailed = "download_failed";  // "Model download failed: {}"
inline constexpr std::string_view kIntegrityFailed =
    "integrity_failed";  // "Integrity check failed for {}: expected {}, got {}"
inline constexpr std::string_view kPrepareWeights = "prepare_weights";  // "Failed to prepare weights: {}"
inline constexpr std::string_view kSharedMemory = "shared_memory";      // "Shared memory error: {}"
inline constexpr std::string_view kIo = "io";                           // "IO error: {}"

common::Error not_found(std::string_view what);
common::Error no_model(std::string_view tool, std::string_view tier, std::string_view engine);
common::Error download_failed(std::string_view what);
common::Error integrity_failed(std::string_view file_name, std::string_view expected, std::string_view got);
common::Error prepare_weights(std::string_view what);
common::Error shared_memory(std::string_view what);
// `what` is the operating system's error text.
common::Error io(std::string_view what);

}  // namespace ovri::models::registry_error
