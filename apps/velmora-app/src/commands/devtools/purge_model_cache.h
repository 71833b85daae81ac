#pragma once
// purge_model_cache: deletes every model folder of the model cache and tells
// how many files and megabytes went with them.

#include <filesystem>

#include "lib/router.h"

namespace velmora::app::commands::devtools {

// "Purged {files} files ({mb:.1} MB)", or "Cache directory does not exist —
// nothing to purge."; error "Failed to read cache dir: {}".
Reply purge_model_cache(const std::filesystem::path& cache_dir);

void register_purge_command(Router& router);

}  // namespace velmora::app::commands::devtools
