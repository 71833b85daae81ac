#pragma once
// The output file of a job as a byte sink: created (or truncated) with mode
// 0666 before the umask, written through, and closed explicitly so that a
// failing close is reported.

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
  common::Result<void> close();

 private:
  explicit FileSink(int fd) : fd_(fd) {}
  common::UniqueFd fd_;
};

}  // namespace velmora::dozozuva::encode
