/*
 * Reads from the settings how long a drive may take to answer, and words the message for one that
 * took longer.
 */
#include "velmora/fs/store/drive_deadline.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "common/log.h"
#include "ovri/vivazo/settings.h"

namespace velmora::fs::store {

namespace {
constexpr std::string_view kTarget = "velmora_lib::commands::storage";
}  // namespace

std::chrono::milliseconds drive_deadline(ovri::redarudivez::sqlite::Pool* pool) {
  if (pool == nullptr) return kDefaultDriveDeadline;
  auto value = ovri::vivazo::get_setting(*pool, kDriveDeadlineSetting);
  // A failed read and an absent setting both give the default without a warning; only a value that
  // is present but unusable is logged.
  if (!value || !*value) return kDefaultDriveDeadline;
  const std::string& text = **value;
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a number of seconds from 0.05 to 600, so "2.5s" is refused.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0.05 ||
      seconds > 600) {
    common::log::warn(kTarget, "Ignoring drive deadline setting",
                      {common::log::field("key", kDriveDeadlineSetting), common::log::field("value", text)});
    return kDefaultDriveDeadline;
  }
  // "2.5" becomes 2500 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

std::string drive_not_responding(std::chrono::milliseconds deadline) {
  return fmt::format("Drive path did not respond within {} s", static_cast<double>(deadline.count()) / 1000.0);
}

}  // namespace velmora::fs::store
