#pragma once
// The network roads of the model registry: the signed download address from
// the model-registry service, and the direct download of a model file into
// the cache with its check before and after.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/cells.h"
#include "common/http_client.h"
#include "common/result.h"
#include "ovri/models/integrity.h"
#include "ovri/models/manifest.h"
#include "ovri/models/model_load_stage.h"
#include "ovri/models/registry.h"
#include "ovri/quib_vespat/key_provider.h"

namespace ovri::models {

using AccessTokenCell = common::RwCell<std::optional<std::string>>;

// The setting that names the model download host (the manifest's base_url).
// The shipped manifest names none: without the setting no direct download
// address can be formed.
inline constexpr std::string_view kModelBaseUrlSetting = "VELMORA_MODEL_BASE_URL";

// The most bytes of a download-token reply read: a longer one fails with
// "Model download failed: ZELK token request failed: the reply's body is
// larger than 65536 bytes (...)"; one that takes longer than the token
// deadline (common/call_deadline.h) with "... the token request did not
// finish within 30 seconds (...)".
inline constexpr std::size_t kTokenReplyMaxBytes = std::size_t{64} << 10;

// What the download roads read of the registry; every member is borrowed
// except the shared access-token cell.
struct RegistryRef {
  std::filesystem::path models_dir;
  std::optional<std::string> zelk_base_url;  // the web API's base address
  const ModelManifest* manifest = nullptr;
  const common::http::Client* http = nullptr;
  const quib_vespat::KeyProvider* keys = nullptr;
  std::shared_ptr<AccessTokenCell> access_token;
  // The caller's cancel flag, if any: once true a token request or download
  // ends within a tenth of a second (kind common::kCancelled underneath).
  const std::atomic<bool>* cancel = nullptr;
};

// The signed address from "{zelk}/quib/models/download-token" with the user's
// access token, or the plain "{base_url}/{id}/{file_name}" without a token (or
// without a registry service). Errors are registry_error::download_failed with
// "ZELK token request failed: {}", "Download token denied ({}): {}" (the
// status, then the refusal in words: a JSON reply's "message" or "error"
// text, else the reply's body), "Invalid token response: {}", or, when the plain address is needed and the
// manifest has no base_url, "the model download address is not set
// (VELMORA_MODEL_BASE_URL)". The address is never logged.
common::Result<std::string> resolve_download_url(const RegistryRef& registry, const ModelEntry& entry);

// Streams the address into "{dest minus its extension}.quib.part" and renames
// it to `dest`. No range, retry or authorisation header. The part file is
// written afresh, so a validator the download manager left beside it is
// removed first (common/part_validator.h). The body must have the entry's
// size when it names one (size_bytes above 0), and be complete by its own
// framing; otherwise nothing is renamed and the error is download_failed
// with "Content-Length {n} for a {size}-byte file ({file})", "no
// Content-Length or chunked coding for a file of unknown size ({file})",
// "the body runs past {size} bytes ({file})" (nothing past it is written) or
// "the body ended after {n} of {size} bytes ({file})" ("the connection
// closed ..." for a body only the close ends). Blocking.
common::Result<void> download_model_binary(const RegistryRef& registry, const std::string& url,
                                           const std::filesystem::path& dest, const ModelEntry& entry,
                                           const StageObserver& observer = {});

// A checked copy of the model in the cache (ovri/models/model_check.h),
// under the file's DestinationLock: the cached file when it passes its check
// (CheckDepth::Cached), else (missing, or removed by its check) downloaded
// and checked in full. A downloaded copy that fails is removed and downloaded
// once more, unless a cached file failed already: one fetch again per call;
// then the error is the digest's "Integrity check failed for {}: expected {},
// got mismatch after download" or "Model download failed: the downloaded
// {file} is damaged and was removed ({why}); try again later" ("... does not
// open with the model key and was removed ({why}); the file is damaged, or
// the model key is not the one it was sealed with" for a record that does
// not authenticate). A raised `registry.cancel` ends the wait for the lock
// and the check (kind common::kCancelled). Blocking.
common::Result<CachedModel> resolve_model_path(const RegistryRef& registry, const ModelEntry& entry,
                                               const StageObserver& observer = {});

// As resolve_model_path, then the weights prepared in memory. Blocking.
common::Result<PreparedWeights> load_model(const RegistryRef& registry, const ModelEntry& entry,
                                           const StageObserver& observer = {});

}  // namespace ovri::models
