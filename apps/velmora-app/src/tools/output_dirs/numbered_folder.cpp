/*
 * Claims a folder by calling mkdir on one name after another, with no existence check beforehand
 * that could go stale.
 */
#include "tools/output_dirs/numbered_folder.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

namespace velmora::app::tools {

std::string numbered_name(std::string_view base, int number, std::string_view separator) {
  return number == 1 ? std::string(base) : fmt::format("{}{}{}", base, separator, number);
}

std::expected<NumberedFolder, std::error_code> create_numbered_folder(const std::filesystem::path& parent,
                                                                      std::string_view base,
                                                                      const FolderNumbering& numbering) {
  // With most = 3 and "song" and "song_2" taken, the third pass makes "song_3"; with most = 0
  // nothing is tried and the result is file_exists.
  for (int n = 1; n <= numbering.most; ++n) {
    std::string name = numbered_name(base, n, numbering.separator);
    std::filesystem::path candidate = parent / name;
    if (::mkdir(candidate.c_str(), 0777) == 0) return NumberedFolder{std::move(candidate), std::move(name)};
    // Another number would not cure a missing parent or denied access, so only a taken name
    // continues.
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace velmora::app::tools
