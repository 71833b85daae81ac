#pragma once
// The size of a stem file as the tool records report it.

#include <filesystem>

namespace velmora::app::tools::script {

// Bytes / 1024 / 1024, unrounded (links followed); 0.0 when the size cannot
// be read.
double file_size_mb(const std::filesystem::path& file);

}  // namespace velmora::app::tools::script
