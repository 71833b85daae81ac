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
// "Could not install the update: version {offered} is not newer than version {current}, which is already installed"
inline constexpr std::string_view kNotNewerPrefix = "Could not install the update: version";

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

  // The version `current` points to, when it is a link to
  // versions/<version> whose name is a semantic version.
  std::optional<std::string> current_version() const;

  // Succeeds when `version` ranks above current_version() (semantic-version
  // order), or when `current` names no version; fails with the not-newer text.
  common::Result<void> require_newer(std::string_view version) const;

  // Unpacks `package` as `version` and points `current` at it, once
  // require_newer holds. Any failure removes the partial folder and leaves
  // `current` and every installed version as they were.
  common::Result<void> install(const std::filesystem::path& package, std::string_view version) const;

 private:
  std::filesystem::path root_;
};

}  // namespace platform::updater
