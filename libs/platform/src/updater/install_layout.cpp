#include "platform/updater/install_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/paths.h"
#include "common/semver.h"
#include "platform/updater/package_archive.h"

namespace platform::updater {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "platform::updater";

std::unexpected<common::Error> io_failure(std::string_view what, const fs::path& path, int error) {
  return common::fail(
      fmt::format("Could not install the update: {} {}: {}", what, path.string(), std::strerror(error)));
}

// A name for a temporary entry beside the real one, unique in this process.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

// Flushes the file system that holds `path` (the unpacked files and the folder entries).
void sync_file_system(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

bool is_program(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// The folder name in versions/ that `current` points to.
std::optional<std::string> current_folder(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || target.parent_path() != "versions" || !target.has_filename()) return std::nullopt;
  return target.filename().string();
}

}  // namespace

InstallLayout::InstallLayout(fs::path root) : root_(std::move(root)) {}

fs::path InstallLayout::default_root() { return common::paths::data_dir() / "velmora-app"; }

std::optional<std::string> InstallLayout::managed_version(const fs::path& executable) const {
  std::error_code ec;
  const fs::path program = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  const fs::path versions = fs::canonical(versions_dir(), ec);
  if (ec) return std::nullopt;
  if (program.filename() != "velmora" || program.parent_path().filename() != "bin") return std::nullopt;
  const fs::path folder = program.parent_path().parent_path();
  if (folder.parent_path() != versions) return std::nullopt;
  std::string name = folder.filename().string();
  if (name.empty() || name.front() == '.' || name.ends_with(".partial")) return std::nullopt;
  return name;
}

common::Result<void> InstallLayout::require_managed(const fs::path& executable) const {
  if (managed_version(executable)) return {};
  std::error_code ec;
  fs::path shown = fs::canonical(executable, ec);
  if (ec) shown = executable;
  return common::fail(fmt::format(
      "{} ({}) is not the per-user install in {}, so it cannot update itself; update it the way it was installed",
      kOutsideLayoutPrefix, shown.string(), versions_dir().string()));
}

std::optional<std::string> InstallLayout::current_version() const {
  const auto folder = current_folder(current_link());
  if (!folder || !common::semver::parse_version(*folder)) return std::nullopt;
  return folder;
}

common::Result<void> InstallLayout::require_newer(std::string_view version) const {
  auto offered = common::semver::parse_version(version);
  if (!offered) {
    return common::fail(fmt::format("Could not install the update: version '{}' is not a semantic version: {}", version,
                                    offered.error().message));
  }
  const auto installed = current_version();
  if (!installed) return {};
  if (common::semver::compare(*offered, *common::semver::parse_version(*installed)) > 0) return {};
  return common::fail(fmt::format("{} {} is not newer than version {}, which is already installed", kNotNewerPrefix,
                                  version, *installed));
}

common::Result<void> InstallLayout::install(const fs::path& package, std::string_view version) const {
  if (version.empty() || version.front() == '.' || version.find('/') != std::string_view::npos) {
    return common::fail(fmt::format("Could not install the update: invalid version folder '{}'", version));
  }
  if (auto newer = require_newer(version); !newer) return newer;
  std::error_code ec;
  const fs::path versions = versions_dir();
  fs::create_directories(versions, ec);
  if (ec) return io_failure("cannot create", versions, ec.value());

  const fs::path partial = versions / (std::string(version) + ".partial");
  fs::remove_all(partial, ec);  // left over from an interrupted install
  if (!fs::create_directory(partial, ec) || ec) return io_failure("cannot create", partial, ec.value());
  auto discard = [&partial] {
    std::error_code ignored;
    fs::remove_all(partial, ignored);
  };

  if (auto unpacked = extract_package(package, partial); !unpacked) {
    discard();
    return unpacked;
  }
  if (!is_program(partial / "bin/velmora")) {
    discard();
    return common::fail(std::string(kNoProgram));
  }
  sync_file_system(partial);

  // A folder of the same version (an install that never became current) moves
  // aside first and goes once the new one is in place.
  const fs::path target = versions / std::string(version);
  std::optional<fs::path> replaced;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    replaced = versions / fmt::format(".replaced-{}-{}", version, unique_suffix());
    if (::rename(target.c_str(), replaced->c_str()) != 0) {
      int error = errno;
      discard();
      return io_failure("cannot move aside", target, error);
    }
  }
  auto restore = [&] {
    if (replaced) ::rename(replaced->c_str(), target.c_str());
  };
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    int error = errno;
    discard();
    restore();
    return io_failure("cannot rename", partial, error);
  }

  // The new link is made beside `current` and renamed over it in one step.
  const fs::path link = root_ / fmt::format(".current-{}", unique_suffix());
  const std::string relative = "versions/" + std::string(version);
  if (::symlink(relative.c_str(), link.c_str()) != 0 || ::rename(link.c_str(), current_link().c_str()) != 0) {
    int error = errno;
    ::unlink(link.c_str());
    fs::remove_all(target, ec);
    restore();
    return io_failure("cannot point current at", target, error);
  }
  sync_file_system(root_);
  if (replaced) fs::remove_all(*replaced, ec);
  common::log::info(kTarget, "update installed",
                    {common::log::field("version", version), common::log::field("folder", target)});
  return {};
}

}  // namespace platform::updater
