/*
 * Loads a regular file into a private anonymous mapping that one object owns and unmaps when it
 * dies. Reading fills the mapping piece by piece; afterwards release can give parts of it back
 * early while the object lives on. Moving hands over the mapping and leaves the source empty, so
 * it is unmapped once.
 */
#include "ovri/quib/music/tessel/engine/file_bytes.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace ovri::quib::music::tessel::engine {

namespace {

common::Error io_error(std::string text) { return common::Error{"io", std::move(text)}; }

// The largest piece one read() is asked for.
constexpr std::size_t kReadPiece = std::size_t{1} << 24;

}  // namespace

common::Result<FileBytes> FileBytes::read(const std::filesystem::path& path) {
  auto file = common::open_regular_file(path);
  if (!file) return common::fail(file.error().error());
  return read(*file);
}

common::Result<FileBytes> FileBytes::read(const common::RegularFile& file) {
  FileBytes out;
  // mmap refuses a length of 0, so an empty file becomes an object with no mapping.
  if (file.size == 0) return out;
  if (file.size > static_cast<std::uint64_t>(PTRDIFF_MAX)) return common::fail(io_error(std::strerror(EFBIG)));
  const auto size = static_cast<std::size_t>(file.size);
  // Anonymous memory rather than a vector: its pages can be given back one
  // by one as the weights are copied out (release).
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return common::fail(io_error(std::strerror(errno)));
  // The object owns the mapping before the first read, so each early return below unmaps it.
  out.data_ = static_cast<std::byte*>(memory);
  out.size_ = size;
  out.mapped_ = size;

  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(file.fd.get(), out.data_ + done, std::min(size - done, kReadPiece), static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(io_error(std::strerror(errno)));
    }
    // End of file before the expected size is an error; otherwise the tail would pass as zeros.
    if (n == 0) {
      return common::fail(io_error(fmt::format("the file shrank while it was read ({} of {} bytes)", done, size)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::mprotect(memory, size, PROT_READ);
  return out;
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

// Gives back the whole pages inside the part, whose bytes must not be read again. The start rounds
// up and the end rounds down, because an edge page may hold a neighbour's bytes. With 4096-byte
// pages, offsets 100 to 9000 release 4096 to 8192, and 100 to 4000 release nothing.
void FileBytes::release(std::span<const std::byte> part) const {
  if (part.empty() || data_ == nullptr) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto lowest = reinterpret_cast<std::uintptr_t>(data_);
  const auto highest = lowest + size_;
  const auto from = reinterpret_cast<std::uintptr_t>(part.data());
  const auto to = from + part.size();
  if (from < lowest || to > highest) return;  // not ours
  const auto begin = (from + page - 1) / page * page;
  const auto end = to / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace ovri::quib::music::tessel::engine
