#pragma once
// A model file read whole into private memory.
//
// The file is opened through the regular-file check (a FIFO, device or folder
// at the path is refused at once instead of waiting for a writer) and read,
// never mapped: a mapping of a file that another program truncates or
// replaces faults (SIGBUS) on the first page past its new end, wherever the
// weights are read from it later. A file that ends before the size it had at
// the open is an error, not a shorter model.
//
//   auto bytes = FileBytes::read(path);
//   if (!bytes) return fail("Failed to read safetensors: " + bytes.error().message);
//
// Errors: kind "io" with the system's text ("No such file or directory"),
// kind common::kNotRegularFileKind with "not a regular file", or kind "io"
// with "the file shrank while it was read ({n} of {size} bytes)". Blocking
// file work.

#include <cstddef>
#include <filesystem>
#include <span>

#include "common/regular_file.h"
#include "common/result.h"

namespace ovri::quib::music::tessel::engine {

class FileBytes {
 public:
  static common::Result<FileBytes> read(const std::filesystem::path& path);
  // Reads a file already opened, as many bytes as it had at the open.
  static common::Result<FileBytes> read(const common::RegularFile& file);

  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::span<const std::byte> bytes() const { return {data_, size_}; }

  // Gives back the memory of the pages that lie wholly inside `part` (a piece
  // of bytes() that has been copied elsewhere). Those bytes read as zeros
  // afterwards: call it only for a part that is never read again.
  void release(std::span<const std::byte> part) const;

 private:
  FileBytes() = default;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // length of the anonymous mapping behind data_
};

}  // namespace ovri::quib::music::tessel::engine
