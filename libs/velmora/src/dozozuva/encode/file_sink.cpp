/*
 * Writes bytes to a newly created file through POSIX calls and reports a failing call as an error
 * made from its errno. The object owns the descriptor from `create` until `close` or `discard`;
 * writing or truncating after that fails with EBADF. Appending moves the file position, while
 * writing at an offset leaves it alone, so the two can be mixed.
 */
#include "encode/file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "velmora/dozozuva/engine_error.h"

namespace velmora::dozozuva::encode {

common::Result<FileSink> FileSink::create(const std::filesystem::path& path) {
  // With O_EXCL an existing name fails with EEXIST instead of being overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return common::fail(io_error_from_errno(errno));
  return FileSink(fd, path);
}

common::Result<void> FileSink::write_all(std::span<const std::uint8_t> bytes) {
  if (!fd_) return common::fail(io_error_from_errno(EBADF));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(io_error_from_errno(errno));
    }
    // A write may take only part: if 4096 of 10000 bytes went out, the next round offers the
    // remaining 5904.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

common::Result<void> FileSink::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!fd_) return common::fail(io_error_from_errno(EBADF));
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(io_error_from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

common::Result<void> FileSink::truncate(std::uint64_t size) {
  if (!fd_) return common::fail(io_error_from_errno(EBADF));
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return common::fail(io_error_from_errno(errno));
  return {};
}

void FileSink::discard() {
  fd_.reset();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

common::Result<void> FileSink::close() {
  if (!fd_) return {};
  // The descriptor is given up before the result is known: on Linux it is gone even after EINTR,
  // and closing it twice could hit another file's descriptor.
  const int rc = ::close(fd_.release());
  if (rc != 0 && errno != EINTR) return common::fail(io_error_from_errno(errno));
  return {};
}

}  // namespace velmora::dozozuva::encode
