#pragma once
// The per-user install that the updater manages, in place of an application
// bundle:
//   <root>/versions/<version>/bin/velmora     one folder per installed version
//   <root>/versions/<version>~<n>/bin/velmora  a later install of the same version
//   <root>/current -> versions/<folder>        a relative link, swapped atomically
// where <root> is $XDG_DATA_HOME/velmora-app. The desktop entry and
// ~/.local/bin/velmora start current/bin/velmora (scripts/install-user.sh
// lays this out from a build).
//
// No step of an install ever takes away the folder `current` points to: the
// package is unpacked into a fresh hidden folder beside the others, renamed to
// a name no folder has yet, and only then is `current` replaced with rename(2)
// of a new link. A process killed at any point leaves `current/bin/velmora`
// whole; what it leaves behind (hidden unpacking folders, temporary links, a
// superseded copy of the current version, `.replaced-*` and `*.partial`
// folders of earlier releases) goes at the next install or start. Earlier
// versions stay. Installs and that clean-up hold an advisory lock on <root>
// (flock(2)), which scripts/install-user.sh takes too.

#include <filesystem>
#include <functional>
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
// "Could not install the update: another install is running in {root}"
inline constexpr std::string_view kInstallRunningPrefix = "Could not install the update: another install is running";

// The points an install passes, in order; a process that dies at any of them
// leaves `current` on a whole version.
enum class InstallStep {
  Unpacking,  // a hidden folder in versions/ exists and is being filled
  Unpacked,   // the package is complete in that folder
  InPlace,    // renamed to its version folder; `current` unchanged
  Linked,     // a new link to it lies beside `current`
  Switched,   // `current` points at it; superseded copies not yet removed
};

struct InstallParams {
  std::function<void(InstallStep)> on_step;  // may be empty; called on the installing thread
};

class InstallLayout {
 public:
  explicit InstallLayout(std::filesystem::path root);

  // $XDG_DATA_HOME/velmora-app, from the paths module.
  static std::filesystem::path default_root();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path versions_dir() const { return root_ / "versions"; }
  std::filesystem::path current_link() const { return root_ / "current"; }
  std::filesystem::path current_program() const { return current_link() / "bin/velmora"; }

  // The version of the folder when `executable` is
  // <root>/versions/<version>[~<n>]/bin/velmora (links resolved on both
  // sides), else nothing.
  std::optional<std::string> managed_version(const std::filesystem::path& executable) const;

  // Succeeds when `executable` belongs to this layout; fails with the
  // outside-layout text otherwise.
  common::Result<void> require_managed(const std::filesystem::path& executable) const;

  // The version `current` points to, when it is a link to
  // versions/<version>[~<n>] whose version is a semantic version.
  std::optional<std::string> current_version() const;

  // Succeeds when `version` ranks above current_version() (semantic-version
  // order), or when `current` names no version; fails with the not-newer text.
  common::Result<void> require_newer(std::string_view version) const;

  // Unpacks `package` as `version` and points `current` at it, once
  // require_newer holds. Any failure removes the unpacking folder and leaves
  // `current` and every installed version as they were.
  common::Result<void> install(const std::filesystem::path& package, std::string_view version,
                               const InstallParams& params = {}) const;

  // Removes what interrupted installs left behind (see above). Does nothing
  // while another install holds the lock.
  void clean_leftovers() const;

 private:
  std::filesystem::path root_;
};

}  // namespace platform::updater
