#pragma once
// A POSIX shared-memory segment holding a copy of some bytes (decrypted model
// weights), locked in RAM when the system allows, for a child process to map
// by name. Its one holder releases it exactly once: the bytes are overwritten
// with zeros, the pages unlocked and unmapped, and the name unlinked.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace ovri::shm {

class LockedShm {
 public:
  LockedShm() = default;
  ~LockedShm() { release(); }
  LockedShm(LockedShm&& other) noexcept;
  LockedShm& operator=(LockedShm&& other) noexcept;
  LockedShm(const LockedShm&) = delete;
  LockedShm& operator=(const LockedShm&) = delete;

  // "/s_" and 27 lower-case hexadecimal digits (30 characters).
  const std::string& name() const { return name_; }
  // What the child gets after "--shm-name": the name without its leading "/".
  std::string child_name() const { return name_.empty() ? std::string() : name_.substr(1); }
  // The segment's size, also what the child gets after "--shm-size".
  std::size_t size() const { return length_; }
  bool mapped() const { return mapping_ != nullptr; }
  // True when the pages are locked in memory.
  bool locked() const { return locked_; }
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(mapping_), mapping_ ? length_ : 0};
  }

  // Zeroes, unlocks and unmaps the segment and unlinks its name; runs once
  // (later calls and the destructor do nothing more).
  void release();

 private:
  friend common::Result<LockedShm> create_locked_shm(std::span<const std::uint8_t> bytes);

  std::string name_;
  void* mapping_ = nullptr;
  std::size_t length_ = 0;
  bool locked_ = false;
};

// Creates the segment exclusively (mode 0600), sizes and backs it with real
// pages (a full /dev/shm is an error here, never a crash later), maps it,
// copies the bytes in and locks it. A refused lock logs the warning
// "mlock failed (non-fatal, pages may swap): {}" and still succeeds. Errors
// are "shm_open failed: {}", "ftruncate failed: {}", "posix_fallocate failed: {}",
// "mmap failed: {}" with the system's error text; after a failure no segment is left.
common::Result<LockedShm> create_locked_shm(std::span<const std::uint8_t> bytes);

}  // namespace ovri::shm
