/*
 * Keeps a validator string and an optional total in a small side file next to a partial file.
 * Writing replaces that file atomically, and reading accepts only the exact two-line layout that
 * writing produces. Any doubt about the content gives nullopt, so callers see a missing and a
 * malformed file alike.
 */
#include "common/part_validator.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include "common/read_file.h"
#include "common/write_file.h"

namespace common {

namespace {

namespace stdfs = std::filesystem;

// A validator file is two short lines; anything longer is not one.
constexpr std::size_t kMaxBytes = 4096;

std::unexpected<Error> io_failure(int err) {
  return fail(std::error_code(err, std::generic_category()).message(), "io");
}

}  // namespace

stdfs::path part_validator_path(const stdfs::path& part) {
  stdfs::path p = part;
  // Appends to the file name itself: "a.part" becomes "a.part.validator", whereas /= would name an
  // entry inside "a.part".
  p += ".validator";
  return p;
}

std::optional<PartValidator> read_part_validator(const stdfs::path& part) {
  // Read through the regular-file check (a FIFO in its place must not hold
  // the transfer), and never past the longest validator file.
  auto text = read_file(part_validator_path(part), kMaxBytes);
  if (!text) return std::nullopt;

  // "{validator}\n{total or nothing}\n"
  std::string_view rest = *text;
  const auto first_end = rest.find('\n');
  if (first_end == std::string_view::npos || first_end == 0) return std::nullopt;
  PartValidator value{.validator = std::string(rest.substr(0, first_end))};
  if (value.validator.find('\r') != std::string::npos) return std::nullopt;
  rest.remove_prefix(first_end + 1);
  const auto second_end = rest.find('\n');
  // The second line feed must be the last byte, which rules out cut-off files and extra lines. In
  // "abc\n100\n" four bytes remain after the first line, and the line feed is at index 3.
  if (second_end == std::string_view::npos || second_end + 1 != rest.size()) return std::nullopt;
  const std::string_view total = rest.substr(0, second_end);
  if (!total.empty()) {
    std::uint64_t n = 0;
    if (total.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), n);
    // Digits alone are not enough: a number too large for 64 bits fails here.
    if (ec != std::errc() || end != total.data() + total.size()) return std::nullopt;
    value.total = n;
  }
  return value;
}

Result<void> write_part_validator(const stdfs::path& part, const PartValidator& value) {
  // A line feed would shift the total to another line, and the reader refuses an empty validator
  // or a carriage return.
  if (value.validator.empty() || value.validator.find_first_of("\r\n") != std::string::npos) {
    return fail("the validator is empty or has a line break", "invalid");
  }
  // Without a total the second line stays empty, as in "abc\n\n".
  const std::string text = value.validator + "\n" + (value.total ? std::to_string(*value.total) : std::string()) + "\n";
  return write_file_atomically(part_validator_path(part), text);
}

Result<void> remove_part_validator(const stdfs::path& part) {
  // An interrupted write may leave its temporary file, so that goes too. A file that is already
  // gone counts as removed, which makes repeated calls succeed.
  for (const stdfs::path& p : {part_validator_path(part), atomic_write_temporary(part_validator_path(part))}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return io_failure(errno);
  }
  return {};
}

}  // namespace common
