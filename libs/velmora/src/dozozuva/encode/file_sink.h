#pragma once
// The output file of a job as a byte sink: a new file (never one that
// exists: the job writes under a name of its own) with mode 0666 before the
// umask, written through, and closed explicitly so that a failing close is
// reported. A file whose writing failed is removed (`discard`).

#include <filesystem>

#include "common/unique_fd.h"
#include "velmora/dozozuva/encode/encoder.h"

namespace velmora::dozozuva::encode {

class FileSink final : public ByteSink {
 public:
  static common::Result<FileSink> create(const std::filesystem::path& path);
  FileSink(FileSink&&) noexcept = default;
  FileSink& operator=(FileSink&&) = delete;

  common::Result<void> write_all(std::span<const std::uint8_t> bytes) override;
  // Writes at a place already written (a header filled in at the end).
  common::Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Cuts the file to `size` bytes.
  common::Result<void> truncate(std::uint64_t size);
  common::Result<void> close();
  // Closes and removes the file (failures of either are ignored).
  void discard();

 private:
  FileSink(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  common::UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace velmora::dozozuva::encode
