/*
 * Lists the entries of a models folder whose extension matches, with their names and sizes. A name
 * is split at its last dot, and the file system is asked only for the size. The entry's type is
 * not tested, so a subfolder with a fitting name is listed too.
 */
#include "tools/transfer/model_files.h"

#include <sys/stat.h>

#include <system_error>

#include "common/os_error.h"

namespace velmora::app::tools::transfer {

namespace fs = std::filesystem;

namespace {

constexpr double kBytesPerMb = 1048576.0;

double entry_size_mb(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0.0;
  return static_cast<double>(st.st_size) / kBytesPerMb;
}

}  // namespace

std::optional<std::string_view> file_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A trailing dot still counts: "voice." has the extension "", which is not the same as having
  // none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

common::Result<std::vector<ModelFile>> scan_model_files(const fs::path& folder, std::string_view extension,
                                                        ScanErrors errors) {
  std::vector<ModelFile> files;
  std::error_code ec;
  if (!fs::exists(folder, ec) || ec) return files;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (errors == ScanErrors::Skip) return files;
    return common::fail("Failed to read models dir: " + common::os_error_text(ec), "io");
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string file_name = it->path().filename().string();
    const auto ext = file_extension(file_name);
    if (!ext || *ext != extension) continue;
    // For "violin.ts" the name keeps 9 - 2 - 1 = 6 characters, "violin".
    files.push_back({.file_name = file_name,
                     .name = file_name.substr(0, file_name.size() - ext->size() - 1),
                     .size_mb = entry_size_mb(it->path())});
  }
  // Under Report an error midway drops the files gathered so far; under Skip they are returned.
  if (ec && errors == ScanErrors::Report) {
    return common::fail("Failed to read dir entry: " + common::os_error_text(ec), "io");
  }
  return files;
}

}  // namespace velmora::app::tools::transfer
