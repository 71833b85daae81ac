#pragma once
// Replacing a small file in one step: a reader sees the old text or the new
// one, never a part of either, even after a crash.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace common {

// "{path}.tmp": where write_file_atomically puts the text before the rename.
std::filesystem::path atomic_write_temporary(const std::filesystem::path& path);

// Writes `text` to "{path}.tmp" (a link there is not followed), flushes it to
// the disk and renames it over `path`. On failure the temporary file is
// removed and `path` is untouched. Errors: kind "io" with the system's
// description ("No space left on device"). Blocking.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace common
