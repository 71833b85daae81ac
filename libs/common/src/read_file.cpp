#include "common/read_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/regular_file.h"
#include "common/unique_fd.h"

namespace common {

namespace {

Error read_error(int err) { return Error{std::string(kReadFailed), std::strerror(err)}; }

// Opens `path` and hands its content to `consume` in pieces until the end or
// until `consume` answers false; `size_hint` gets the file's size first when
// the system knows it, and may answer false to read nothing.
template <class SizeHint, class Consume>
Result<void> read_pieces(const std::filesystem::path& path, SizeHint size_hint, Consume consume) {
  // Opened through the regular-file check, so that a FIFO or device at the
  // path is refused instead of holding the read for ever.
  auto file = open_regular_file(path);
  if (!file) {
    std::error_code ec;
    if (file.error().not_regular() && std::filesystem::is_directory(path, ec)) return fail(read_error(EISDIR));
    return fail(file.error().error());
  }
  const UniqueFd& fd = file->fd;
  if (file->size > 0 && !size_hint(static_cast<std::size_t>(file->size))) return {};
  std::array<std::uint8_t, std::size_t{1} << 16> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(read_error(errno));
    }
    if (n == 0) return {};
    if (!consume(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) return {};
  }
}

template <class Buffer>
Result<Buffer> read_whole(const std::filesystem::path& path, std::size_t most_bytes) {
  Buffer out;
  bool too_large = false;
  auto read = read_pieces(
      path,
      [&](std::size_t size) {
        too_large = size > most_bytes;
        if (!too_large) out.reserve(size);
        return !too_large;
      },
      [&](std::span<const std::uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        too_large = out.size() > most_bytes;
        return !too_large;
      });
  if (!read) return fail(read.error());
  if (too_large) return fail(fmt::format("larger than {} bytes", most_bytes), std::string(kTooLarge));
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t most_bytes) {
  return read_whole<std::string>(path, most_bytes);
}

Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path, std::size_t most_bytes) {
  return read_whole<std::vector<std::uint8_t>>(path, most_bytes);
}

Result<void> read_file_pieces(const std::filesystem::path& path,
                              const std::function<void(std::span<const std::uint8_t>)>& consume) {
  return read_pieces(
      path, [](std::size_t) { return true; },
      [&](std::span<const std::uint8_t> piece) {
        consume(piece);
        return true;
      });
}

}  // namespace common
