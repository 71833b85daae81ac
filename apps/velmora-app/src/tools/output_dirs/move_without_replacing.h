#pragma once
// Gives a finished file its own name without ever replacing what holds that
// name already: the last step of writing under a temporary name.
//
//   if (auto ec = move_without_replacing(part, wav); ec == std::errc::file_exists) ...

#include <filesystem>
#include <system_error>

namespace velmora::app::tools {

// Moves `from` to `to` (same file system) unless an entry holds `to`; then
// "file exists" and `from` stays. Where the file system has no no-replace
// rename, a hard link claims the name; where it has neither, the name is
// checked just before a plain rename. Other errors are the system's.
std::error_code move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velmora::app::tools
