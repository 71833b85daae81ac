#pragma once
// The two steps between a model file on disk and the code that runs it: the
// integrity check against the manifest, and the decryption of the container
// into model bytes.

#include <filesystem>

#include "common/result.h"
#include "ovri/models/manifest.h"
#include "ovri/models/model_load_stage.h"
#include "ovri/quib_vespat/container.h"
#include "ovri/quib_vespat/key_provider.h"

namespace ovri::models {

// True when the file has the entry's size (unless size_bytes is 0) and digest
// (BLAKE3 when hash_algo is exactly "blake3", else SHA-256); an empty hash
// passes without reading anything. A file that cannot be examined is
// registry_error::io. Blocking.
common::Result<bool> verify_model_file(const std::filesystem::path& path, const ModelEntry& entry);

struct PreparedWeights {
  quib_vespat::QuibPayload payload;  // plaintext: the caller wipes it once handed on
  ModelEntry entry;
};

// Opens the model container with the key provider and answers its decrypted
// payload; a container failure is registry_error::prepare_weights carrying the
// container's text. Reports PreparingWeights, then WeightsReady on success.
// Blocking.
common::Result<PreparedWeights> prepare_weights(const quib_vespat::KeyProvider& keys, const std::filesystem::path& path,
                                                const ModelEntry& entry, const StageObserver& observer = {});

}  // namespace ovri::models
