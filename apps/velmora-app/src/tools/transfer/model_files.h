#pragma once
// The model files in one models folder, as the three model lists see them:
// only names and sizes are looked at, never the files' content.
//
// Extension: the text after the last dot of the file name, provided that dot
// is not the first character (".ts" has none); compared exactly and
// case-sensitively ("TS" is not "ts"). The name is the text before that dot.
// Size: the entry's own size (links not followed) in MiB, 0 when unreadable.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::app::tools::transfer {

struct ModelFile {
  std::string file_name;  // the whole file name, as bytes
  std::string name;       // without the extension, as bytes
  double size_mb = 0.0;
};

// The extension of a file name, when it has one.
std::optional<std::string_view> file_extension(std::string_view file_name);

// How a scan treats a folder or an entry it cannot read.
enum class ScanErrors {
  Report,  // "Failed to read models dir: {}" / "Failed to read dir entry: {}"
  Skip,    // an unreadable folder gives no files; unreadable entries are passed over
};

// The entries of `folder` with exactly this extension, in the folder's own
// order. A folder that does not exist gives no files.
common::Result<std::vector<ModelFile>> scan_model_files(const std::filesystem::path& folder, std::string_view extension,
                                                        ScanErrors errors);

}  // namespace velmora::app::tools::transfer
