/*
 * Uses the non-throwing size query, so a missing file gives 0.0 rather than an exception; 1572864
 * bytes give 1.5.
 */
#include "tools/script/file_size_mb.h"

#include <system_error>

namespace velmora::app::tools::script {

double file_size_mb(const std::filesystem::path& file) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(file, ec);
  if (ec) return 0.0;
  return static_cast<double>(bytes) / 1024.0 / 1024.0;
}

}  // namespace velmora::app::tools::script
