#pragma once
// Gives a finished file its own name without replacing what holds that name
// already: the last step of writing under a temporary name.
//
//   if (auto ec = move_without_replacing(part, wav); ec == std::errc::file_exists) ...

#include <filesystem>
#include <system_error>

namespace velmora::app::tools {

// What to do on a file system that has neither the no-replace rename nor hard
// links (some FUSE mounts): fail, or check the name just before a plain
// rename, which another process could beat (for names this process has
// reserved for itself).
enum class WithoutLinks { Fail, CheckedRename };

// Moves `from` to `to` (same file system) unless an entry holds `to`; then
// "file exists" and `from` stays. Where the file system has no no-replace
// rename, a hard link claims the name. Other errors are the system's.
std::error_code move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                       WithoutLinks without_links = WithoutLinks::Fail);

namespace detail {

// The steps after the no-replace rename was refused, each on its own.
std::error_code move_by_link(const std::filesystem::path& from, const std::filesystem::path& to,
                             WithoutLinks without_links);
std::error_code checked_rename(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace detail

}  // namespace velmora::app::tools
