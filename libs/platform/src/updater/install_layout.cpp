#include "platform/updater/install_layout.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/paths.h"
#include "common/semver.h"
#include "common/unique_fd.h"
#include "platform/updater/package_archive.h"

namespace platform::updater {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "platform::updater";

// Names of what an install makes on its way and never leaves when it ends:
// the folder it unpacks into and the link that replaces `current`. Earlier
// releases moved a folder aside as ".replaced-*" and unpacked into "*.partial".
constexpr std::string_view kUnpackingPrefix = ".unpacking-";
constexpr std::string_view kLinkPrefix = ".current-";
constexpr std::string_view kReplacedPrefix = ".replaced-";
constexpr std::string_view kPartialSuffix = ".partial";

// How long an install waits for another one (or a clean-up) to let go of the layout.
constexpr auto kLockWait = std::chrono::seconds(30);
constexpr auto kLockPoll = std::chrono::milliseconds(20);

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

// The version a folder of versions/ holds: "<version>" or "<version>~<n>";
// nothing for hidden folders and unpacking leftovers.
std::optional<std::string_view> folder_version(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.ends_with(kPartialSuffix)) return std::nullopt;
  const size_t tilde = name.find('~');
  if (tilde == std::string_view::npos) return name;
  const std::string_view n = name.substr(tilde + 1);
  if (tilde == 0 || n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return name.substr(0, tilde);
}

// The folder name in versions/ that `current` points to.
std::optional<std::string> current_folder(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || target.parent_path() != "versions" || !target.has_filename()) return std::nullopt;
  return target.filename().string();
}

// rename(2) that never replaces an existing entry: errno, or 0.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: the layout lock keeps others out
  // between the look and the rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The advisory lock on the layout's root folder; closing the folder lets go.
class LayoutLock {
 public:
  // The lock, nothing while someone else holds it, or the errno of a failure.
  static std::expected<std::optional<LayoutLock>, int> try_take(const fs::path& root) {
    LayoutLock lock(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.fd_) return std::unexpected(errno);
    if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<LayoutLock>(std::move(lock));
    if (errno == EWOULDBLOCK) return std::optional<LayoutLock>();
    return std::unexpected(errno);
  }

 private:
  explicit LayoutLock(int fd) : fd_(fd) {}
  common::UniqueFd fd_;
};

common::Result<LayoutLock> wait_for_lock(const fs::path& root) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    auto lock = LayoutLock::try_take(root);
    if (!lock) return io_failure("cannot lock", root, lock.error());
    if (*lock) return std::move(**lock);
    if (std::chrono::steady_clock::now() >= deadline) {
      return common::fail(fmt::format("{} in {}", kInstallRunningPrefix, root.string()));
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// The entries of `folder` (none when it cannot be read), read before any is removed.
std::vector<fs::directory_entry> entries_of(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

void remove_leftover(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    common::log::warn(kTarget, "could not remove what an interrupted install left",
                      {common::log::field("path", path), common::log::field("reason", ec.message())});
  } else {
    common::log::info(kTarget, "removed what an interrupted install left", {common::log::field("path", path)});
  }
}

// With the layout lock held: temporary links beside `current`, unpacking
// folders, folders of earlier releases' installs, and copies of the current
// version that a later install of it superseded.
void remove_leftovers(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : entries_of(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kLinkPrefix) && entry.is_symlink(ec)) remove_leftover(entry.path());
  }
  const fs::path versions = root / "versions";
  const auto current = current_folder(root / "current");
  const auto current_version = current ? folder_version(*current) : std::nullopt;
  const bool current_whole = current && is_program(versions / *current / "bin/velmora");
  for (const auto& entry : entries_of(versions)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kUnpackingPrefix) || name.starts_with(kReplacedPrefix) || name.ends_with(kPartialSuffix)) {
      remove_leftover(entry.path());
    } else if (current_whole && name != *current && current_version && folder_version(name) == current_version) {
      remove_leftover(entry.path());
    }
  }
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
  auto version = folder_version(folder.filename().string());
  if (!version) return std::nullopt;
  return std::string(*version);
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
  if (!folder) return std::nullopt;
  const auto version = folder_version(*folder);
  if (!version || !common::semver::parse_version(*version)) return std::nullopt;
  return std::string(*version);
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

common::Result<void> InstallLayout::install(const fs::path& package, std::string_view version,
                                            const InstallParams& params) const {
  if (version.empty() || version.front() == '.' || version.find('/') != std::string_view::npos) {
    return common::fail(fmt::format("Could not install the update: invalid version folder '{}'", version));
  }
  auto step = [&params](InstallStep s) {
    if (params.on_step) params.on_step(s);
  };
  std::error_code ec;
  const fs::path versions = versions_dir();
  fs::create_directories(versions, ec);
  if (ec) return io_failure("cannot create", versions, ec.value());

  auto lock = wait_for_lock(root_);
  if (!lock) return common::fail(lock.error());
  remove_leftovers(root_);
  if (auto newer = require_newer(version); !newer) return newer;

  const fs::path unpacking = versions / fmt::format("{}{}-{}", kUnpackingPrefix, version, unique_suffix());
  if (!fs::create_directory(unpacking, ec) || ec) return io_failure("cannot create", unpacking, ec.value());
  auto discard = [](const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  };
  step(InstallStep::Unpacking);
  if (auto unpacked = extract_package(package, unpacking); !unpacked) {
    discard(unpacking);
    return unpacked;
  }
  if (!is_program(unpacking / "bin/velmora")) {
    discard(unpacking);
    return common::fail(std::string(kNoProgram));
  }
  sync_file_system(unpacking);
  step(InstallStep::Unpacked);

  // The version's own name, or "<version>~<n>" when a folder has it already
  // (the folder `current` points to, or an install that never became current).
  std::string folder;
  for (unsigned n = 1;; ++n) {
    folder = n == 1 ? std::string(version) : fmt::format("{}~{}", version, n);
    const int error = rename_no_replace(unpacking, versions / folder);
    if (error == 0) break;
    if ((error != EEXIST && error != ENOTEMPTY) || n == 1000) {
      discard(unpacking);
      return io_failure("cannot rename", unpacking, error);
    }
  }
  const fs::path target = versions / folder;
  step(InstallStep::InPlace);

  // The new link is made beside `current` and renamed over it in one step.
  const fs::path link = root_ / fmt::format("{}{}", kLinkPrefix, unique_suffix());
  const std::string relative = "versions/" + folder;
  if (::symlink(relative.c_str(), link.c_str()) != 0) {
    int error = errno;
    discard(target);
    return io_failure("cannot point current at", target, error);
  }
  step(InstallStep::Linked);
  if (::rename(link.c_str(), current_link().c_str()) != 0) {
    int error = errno;
    ::unlink(link.c_str());
    discard(target);
    return io_failure("cannot point current at", target, error);
  }
  sync_file_system(root_);
  step(InstallStep::Switched);
  remove_leftovers(root_);
  common::log::info(kTarget, "update installed",
                    {common::log::field("version", version), common::log::field("folder", target)});
  return {};
}

void InstallLayout::clean_leftovers() const {
  auto lock = LayoutLock::try_take(root_);
  if (!lock || !*lock) return;  // no layout here, or an install is running and cleans up itself
  remove_leftovers(root_);
}

}  // namespace platform::updater
