/*
 * Reads the percent and the stage out of one progress line by locating its colons, and yields
 * nothing when a part is missing or malformed.
 */
#include "tools/transfer/progress_line.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace velmora::app::tools::transfer {

namespace {

constexpr std::string_view kPrefix = "PROGRESS:";

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // Refuses signs and spaces, so "++5" and "4 0" fail; a value such as 4294967296 passes this
    // loop but overflows in from_chars and gives none.
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<progress::StageProgress> parse_progress_line(std::string_view line) {
  if (!line.starts_with(kPrefix)) return std::nullopt;
  // Parts: "PROGRESS", the percent, the stage, and whatever follows a further colon.
  const auto first = line.find(':');
  const auto second = line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // In "PROGRESS:42:Step: 1" the colons are at 8 and 11, so two characters from 9 on are read:
  // "42".
  const auto percent = parse_u32(line.substr(first + 1, second - first - 1));
  if (!percent) return std::nullopt;
  std::string_view stage = line.substr(second + 1);
  // Without a further colon find gives npos and the whole rest stays; an empty stage is accepted.
  stage = stage.substr(0, stage.find(':'));
  return progress::StageProgress{std::string(stage), static_cast<std::int64_t>(*percent)};
}

}  // namespace velmora::app::tools::transfer
