#pragma once
// The per-user install that the updater manages, in place of an application
// bundle:
//   <root>/versions/<version>/bin/velmora   one folder per installed version
//   <root>/current -> versions/<version>     a relative link, swapped atomically
// where <root> is $XDG_DATA_HOME/velmora-app. The desktop entry and
// ~/.local/bin/velmora start current/bin/velmora (scripts/install-user.sh
// lays this out from a build). An install unpacks into
// versions/<version>.partial, renames it into place and then replaces
// `current` with rename(2) of a new link; the previous version stays.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform::updater {

// "This copy of Velmora ({exe}) is not the per-user install in {versions}, so it
// cannot update itself; update it the way it was installed"
inline constexpr std::string_view kOutsideLayoutPrefix = "This copy of Velmora";
inline constexpr std::string_view kNoProgram = "The update package has no program bin/velmora";

class InstallLayout {
 public:
  explicit InstallLayout(std::filesystem::path root);

  // $XDG_DATA_HOME/velmora-app, from the paths module.
  static std::filesystem::path default_root();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path versions_dir() const { return root_ / "versions"; }
  std::filesystem::path current_link() const { return root_ / "current"; }
  std::filesystem::path current_program() const { return current_link() / "bin/velmora"; }

  // The version folder's name when `executable` is <root>/versions/<name>/bin/velmora
  // (links resolved on both sides), else nothing.
  std::optional<std::string> managed_version(const std::filesystem::path& executable) const;

  // Succeeds when `executable` belongs to this layout; fails with the
  // outside-layout text otherwise.
  common::Result<void> require_managed(const std::filesystem::path& executable) const;

  // Unpacks `package` as `version` and points `current` at it. Any failure
  // removes the partial folder and leaves `current` and every installed
  // version as they were.
  common::Result<void> install(const std::filesystem::path& package, std::string_view version) const;

 private:
  std::filesystem::path root_;
};

}  // namespace platform::updater
