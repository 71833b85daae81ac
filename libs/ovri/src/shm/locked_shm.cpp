/*
 * Copies bytes into a new, uniquely named shared memory object and tries to keep its pages out of
 * swap. The LockedShm that comes back owns both the mapping and the name, and release wipes,
 * unmaps and unlinks them. Moves empty the source, so each object is released by one owner.
 */
#include "ovri/shm/locked_shm.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/uuid.h"

namespace ovri::shm {

namespace {
constexpr std::string_view kTarget = "ovri::shm";

common::Error shm_error(std::string_view step, int err) {
  return common::Error{"shm", fmt::format("{} failed: {}", step, std::strerror(err))};
}
}  // namespace

LockedShm::LockedShm(LockedShm&& other) noexcept
    : name_(std::exchange(other.name_, {})),
      mapping_(std::exchange(other.mapping_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      locked_(std::exchange(other.locked_, false)) {}

LockedShm& LockedShm::operator=(LockedShm&& other) noexcept {
  if (this != &other) {
    // What this object held goes first, or its mapping and name would be lost. The self-check
    // above keeps an object from wiping its own bytes.
    release();
    name_ = std::exchange(other.name_, {});
    mapping_ = std::exchange(other.mapping_, nullptr);
    length_ = std::exchange(other.length_, 0);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

void LockedShm::release() {
  if (mapping_ != nullptr) {
    // Wiped while the pages are still locked and mapped. sodium_memzero is used because a compiler
    // may drop a plain memset on memory that is not read again.
    sodium_memzero(mapping_, length_);
    ::munlock(mapping_, length_);
    ::munmap(mapping_, length_);
    // A null mapping and an empty name make a second release do nothing.
    mapping_ = nullptr;
    locked_ = false;
  }
  if (!name_.empty()) {
    ::shm_unlink(name_.c_str());
    name_.clear();
  }
}

common::Result<LockedShm> create_locked_shm(std::span<const std::uint8_t> bytes) {
  // A version-7 UUID as 32 hex digits; the first 5 (the slowest time digits) are dropped.
  std::string name = "/s_" + common::Uuid::v7().to_simple_string().substr(5);
  if (name.find('\0') != std::string::npos) return common::fail(fmt::format("Invalid shm name: {}", name), "shm");

  // O_EXCL makes an existing name an error instead of opening someone else's object, and 0600
  // limits access to the owner. The name has 30 characters: 3 for "/s_" and 32 - 5 = 27 digits.
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(shm_error("shm_open", errno));
  // For failures once the object exists. The callers build the error first, so errno is read
  // before close and shm_unlink can change it.
  auto undo = [&](common::Error error) {
    ::close(fd);
    ::shm_unlink(name.c_str());
    return common::fail(std::move(error));
  };

  const std::size_t length = bytes.size();
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return undo(shm_error("ftruncate", errno));
  // Back every page now: touching a page that tmpfs cannot supply later
  // would end the process with SIGBUS.
  if (length > 0) {
    // posix_fallocate returns its error number and does not set errno. It also rejects a length of
    // 0, hence the check above.
    int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(length));
    if (rc != 0) return undo(shm_error("posix_fallocate", rc));
  }
  // mmap refuses a length of 0, so empty input ends here with an error.
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return undo(shm_error("mmap", errno));

  LockedShm shm;
  shm.name_ = std::move(name);
  shm.mapping_ = mapping;
  shm.length_ = length;
  std::memcpy(mapping, bytes.data(), length);
  if (::mlock(mapping, length) == 0) {
    shm.locked_ = true;
  } else {
    common::log::warn(kTarget, fmt::format("mlock failed (non-fatal, pages may swap): {}", std::strerror(errno)));
  }
  ::close(fd);
  return shm;
}

}  // namespace ovri::shm
