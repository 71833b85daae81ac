#pragma once
// Whether a model file in the cache may be used: it counts as present only
// when the manifest's size and digest (where the manifest names them) and
// its container check out (quib_vespat::check_quib_file). A file that fails
// is removed at once, so it is never found again.
//
// A full check reads the whole file; it leaves a record beside the file,
// "{file}.checked", naming the file's length, modification and change times
// and inode as they were when it passed, and whether its records' tags were
// authenticated. A later check of a cached file whose record still names the
// same file reads only its header: a file that changed in any of these (or
// has no record, or one that cannot be read) is checked in full again.
//
// Every caller holds the file's common::DestinationLock, so no check judges
// (or removes) a file that another road is replacing.

#include <atomic>
#include <filesystem>
#include <optional>

#include "common/result.h"
#include "ovri/models/manifest.h"
#include "ovri/quib_vespat/key_provider.h"

namespace ovri::models {

enum class CheckDepth {
  // A file found in the cache: the header, and the rest only when the record
  // beside the file does not vouch for it (or vouches for no records' tags
  // while a key is configured now).
  Cached,
  // A file just downloaded: everything, whatever lies beside it.
  Fresh,
};

struct ModelFileCheck {
  enum class Verdict {
    Whole,    // it may be used
    Missing,  // nothing at the path
    Removed,  // it failed and is gone (with its record)
  };
  Verdict verdict = Verdict::Missing;
  // Removed: why. "Integrity check failed for {file}: expected {hash}, got
  // mismatch after download" (Fresh) or "... got mismatch" (Cached) for the
  // manifest's size or digest, else the container's text.
  std::optional<common::Error> why;

  bool whole() const { return verdict == Verdict::Whole; }
};

// "{path}.checked"
std::filesystem::path check_record_path(const std::filesystem::path& model_path);

// Checks the model file at `path` (see above), with the records' tags when
// `keys` holds a key. A removal is logged (warn "model file failed its check;
// removed" with `file` and `error`). Errors: registry_error::io when the file
// or its manifest digest cannot be read, the container's "IO error: {}", and
// kind common::kCancelled once `cancel` is raised. Blocking.
common::Result<ModelFileCheck> check_model_file(const std::filesystem::path& path, const ModelEntry& entry,
                                                const quib_vespat::KeyProvider* keys, CheckDepth depth,
                                                const std::atomic<bool>* cancel = nullptr);

// The error a road answers when the copy it has just fetched (again) failed
// its check with `why`: the digest's own integrity error, else "Model
// download failed: the downloaded {file} ..." in plain words, with the
// container's text.
common::Error fetched_copy_failed(const ModelEntry& entry, const common::Error& why);

}  // namespace ovri::models
