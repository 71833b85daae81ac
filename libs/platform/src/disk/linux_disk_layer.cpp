/*
 * Answers questions about a path with live system calls: what it resolves to, how much space its
 * file system has, and which volume holds it. The path and device number from attributes() feed
 * volume(), so the report describes the real target of a link.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/os_error.h"
#include "platform/disk/disk_layer.h"

namespace platform::disk {

namespace fs = std::filesystem;

namespace {

class LinuxDiskLayer final : public DiskLayer {
 public:
  explicit LinuxDiskLayer(DiskRoots roots) : roots_(std::move(roots)) {}

  common::Result<PathAttributes> attributes(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return common::fail(common::os_error_text(errno), "io");
    // A null buffer makes realpath allocate the result, so it has to be freed once fs::path has
    // copied it.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return common::fail(common::os_error_text(errno), "io");
    PathAttributes out{.resolved = fs::path(resolved), .device = st.st_dev, .is_directory = S_ISDIR(st.st_mode)};
    std::free(resolved);
    return out;
  }

  common::Result<SpaceInfo> space(const fs::path& path) override {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return common::fail(common::os_error_text(errno), "io");
    // f_blocks and f_bavail count in f_frsize units: 1000 blocks of 4096 give 4096000 bytes.
    // f_bsize stands in only when f_frsize is zero.
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    return SpaceInfo{.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit,
                     .available_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * unit};
  }

  common::Result<VolumeReport> volume(const PathAttributes& attributes) override {
    return volume_report(roots_, attributes.resolved, attributes.device);
  }

 private:
  DiskRoots roots_;
};

}  // namespace

std::unique_ptr<DiskLayer> linux_disk_layer(DiskRoots roots) {
  return std::make_unique<LinuxDiskLayer>(std::move(roots));
}

}  // namespace platform::disk
