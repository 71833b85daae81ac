#pragma once
// The one whole-file reader: a file's bytes read into memory (or handed over
// piece by piece) with the system's description of a failure.
//
//   auto text = common::read_file(path);
//   if (!text) return fail(fmt::format("Failed to read config: {}", text.error().message));
//
// Errors: kind kReadFailed with strerror's text as the message ("No such file
// or directory"), for the caller to put into its own text; a FIFO, device or
// socket at the path is refused unread (kind kNotRegularFileKind, "not a
// regular file"); a file longer than the reader's `most_bytes` is refused
// after reading one byte past it (kind kTooLarge, "larger than N bytes").
// Blocking file work.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common {

inline constexpr std::string_view kReadFailed = "io";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::size_t kAnySize = SIZE_MAX;

// The whole file as text (bytes as they are).
Result<std::string> read_file(const std::filesystem::path& path, std::size_t most_bytes = kAnySize);

// The whole file as bytes.
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path, std::size_t most_bytes = kAnySize);

// The file in pieces of up to 64 KiB, in order, each handed to `consume`.
Result<void> read_file_pieces(const std::filesystem::path& path,
                              const std::function<void(std::span<const std::uint8_t>)>& consume);

}  // namespace common
