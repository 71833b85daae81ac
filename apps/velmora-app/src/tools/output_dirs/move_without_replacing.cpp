/*
 * Tries three ways to move a file onto a free name, from strongest to weakest: a no-replace
 * rename, a hard link, then a looked-up name with a plain rename, each reached only when the one
 * before is refused.
 */
#include "tools/output_dirs/move_without_replacing.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::app::tools {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Errors that say the call or its flag is not available here, as opposed to a move that was tried
// and failed.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

}  // namespace

std::error_code move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                       WithoutLinks without_links) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (!unsupported(errno)) return last_error();
  return detail::move_by_link(from, to, without_links);
}

namespace detail {

std::error_code move_by_link(const std::filesystem::path& from, const std::filesystem::path& to,
                             WithoutLinks without_links) {
  // A hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  // A taken name is a final answer, so it must not reach the weaker rename below.
  if (errno == EEXIST || without_links == WithoutLinks::Fail) return last_error();
  return checked_rename(from, to);
}

std::error_code checked_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st {};
  // lstat sees the link itself, so a dangling link also counts as taken; stat would miss it and
  // the rename would replace it.
  if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
}

}  // namespace detail

}  // namespace velmora::app::tools
