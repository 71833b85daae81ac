#pragma once
// Stand-in for common/regular_file.h in the libFuzzer build only (clang 14
// cannot instantiate std::expected for it, see result.h here). The fuzzers
// read from memory and never open a file: every open fails.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

inline constexpr std::string_view kNotRegularFile = "not a regular file";

class UniqueFd {
 public:
  int get() const { return -1; }
  int release() { return -1; }
};

struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

struct OpenFileError {
  int error_number = ENOENT;
  std::string text() const { return "No such file or directory"; }
  Error error() const { return Error{"io", text()}; }
};

struct OpenedRegularFile {
  std::optional<RegularFile> file;
  explicit operator bool() const { return file.has_value(); }
  RegularFile* operator->() { return &*file; }
  RegularFile& operator*() { return *file; }
  OpenFileError error() const { return {}; }
};

inline OpenedRegularFile open_regular_file(const std::filesystem::path&) { return {}; }

}  // namespace common
