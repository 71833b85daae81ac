/*
 * Builds the errors of the model registry: each public function formats its arguments into a fixed
 * sentence, and make joins that text with the kind constant.
 */
#include "ovri/models/registry_error.h"

#include <fmt/format.h>

namespace ovri::models::registry_error {

namespace {
// The kind is copied into a string the error owns, while the finished message is moved in without
// another copy.
common::Error make(std::string_view kind, std::string message) {
  return common::Error{std::string(kind), std::move(message)};
}
}  // namespace

common::Error not_found(std::string_view what) {
  return make(kNotFound, fmt::format("Model not found in registry: {}", what));
}
// Tool "tessel", tier "a" and engine "vavu" give "No model for tessel/a/vavu".
common::Error no_model(std::string_view tool, std::string_view tier, std::string_view engine) {
  return make(kNoModel, fmt::format("No model for {}/{}/{}", tool, tier, engine));
}
common::Error download_failed(std::string_view what) {
  return make(kDownloadFailed, fmt::format("Model download failed: {}", what));
}
// The expected value comes before the one found; both are string views, so the compiler would not
// notice a swap.
common::Error integrity_failed(std::string_view file_name, std::string_view expected, std::string_view got) {
  return make(kIntegrityFailed,
              fmt::format("Integrity check failed for {}: expected {}, got {}", file_name, expected, got));
}
common::Error prepare_weights(std::string_view what) {
  return make(kPrepareWeights, fmt::format("Failed to prepare weights: {}", what));
}
common::Error shared_memory(std::string_view what) {
  return make(kSharedMemory, fmt::format("Shared memory error: {}", what));
}
common::Error io(std::string_view what) { return make(kIo, fmt::format("IO error: {}", what)); }

}  // namespace ovri::models::registry_error
