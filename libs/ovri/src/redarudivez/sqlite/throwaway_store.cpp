/*
 * Gives the process one database path in a folder of its own, and removes such folders once their
 * processes have ended. A flock on the folder marks it as in use, and the kernel drops that lock
 * when the process ends, even after a crash. Making and removing folders both happen under a lock
 * on the root folder, so they cannot overlap between processes.
 */
#include "ovri/redarudivez/sqlite/throwaway_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/unique_fd.h"
#include "ovri/redarudivez/sqlite/storage_error.h"

namespace ovri::redarudivez::sqlite {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "ovri::redarudivez::sqlite::pool";
constexpr std::string_view kStorePrefix = "store-";

// An open folder; closing it lets go of its flock.
class OpenFolder {
 public:
  // O_CLOEXEC keeps the descriptor out of programs started with exec, which would otherwise hold
  // the lock after this process has ended.
  explicit OpenFolder(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  bool is_open() const { return static_cast<bool>(fd_); }
  // Waits for the lock (`wait`), or takes it only when it is free now.
  bool lock(bool wait) {
    int r = 0;
    // A signal can interrupt the wait, so EINTR tries again. After any other failure errno is left
    // for the caller to read.
    do {
      r = ::flock(fd_.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (r != 0 && errno == EINTR);
    return r == 0;
  }

 private:
  common::UniqueFd fd_;
};

struct Claim {
  std::mutex mutex;
  std::optional<fs::path> database;
  std::optional<OpenFolder> held;  // open, and locked, until the process ends
};

Claim& claim() {
  static Claim c;  // the folder stays locked until the process ends
  return c;
}

common::Error directory_error(const fs::path& dir, int error) {
  return storage_error(StorageErrorKind::Io, "failed to create database directory '" + dir.string() +
                                                 "': " + std::error_code(error, std::generic_category()).message());
}

}  // namespace

common::Result<fs::path> throwaway_database_path() {
  Claim& c = claim();
  std::lock_guard lock(c.mutex);
  // Later calls get the same path. After a failure database is still empty, so the next call
  // starts afresh.
  if (c.database) return *c.database;

  const fs::path root = throwaway_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return common::fail(directory_error(root, ec.value()));
  OpenFolder parent(root);
  // Held until this function returns. Without it, a sweep could find the new folder between
  // mkdtemp and its own lock and delete it.
  if (!parent.is_open() || !parent.lock(true)) return common::fail(directory_error(root, errno));

  // mkdtemp writes the chosen name over the six X's, so folder holds the real path afterwards.
  std::string folder = (root / (std::string(kStorePrefix) + "XXXXXX")).string();
  if (::mkdtemp(folder.data()) == nullptr) return common::fail(directory_error(root, errno));
  OpenFolder own{fs::path(folder)};
  if (!own.is_open() || !own.lock(false)) {
    // Saved first because remove_all may change errno.
    const int error = errno;
    fs::remove_all(folder, ec);
    return common::fail(directory_error(folder, error));
  }
  c.held.emplace(std::move(own));
  c.database = fs::path(folder) / kDatabaseFile;
  common::log::info(kTarget, "throw-away store made for a key that dies with this process",
                    {common::log::field("folder", folder)});
  return *c.database;
}

std::size_t remove_abandoned_throwaway_stores() {
  const fs::path root = throwaway_root();
  OpenFolder parent(root);
  if (!parent.is_open() || !parent.lock(true)) return 0;  // none was ever made here

  // Paths are gathered before anything is deleted, so the directory is not changed while it is
  // being read.
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kStorePrefix)) folders.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const fs::path& folder : folders) {
    OpenFolder store(folder);
    // This also spares the folder of the calling process: flock treats two separate opens as
    // rivals even within one process.
    if (!store.is_open() || !store.lock(false)) continue;  // its process still runs
    fs::remove_all(folder, ec);
    if (ec) {
      common::log::warn(kTarget, "could not remove the throw-away store of an ended process",
                        {common::log::field("folder", folder.string()), common::log::field("reason", ec.message())});
      // A folder that could not be removed is not counted, and the others are still tried.
      continue;
    }
    common::log::info(kTarget, "removed the throw-away store of an ended process",
                      {common::log::field("folder", folder.string())});
    ++removed;
  }
  return removed;
}

}  // namespace ovri::redarudivez::sqlite
