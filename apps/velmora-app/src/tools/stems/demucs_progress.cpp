#include "tools/stems/demucs_progress.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "common/text.h"

namespace velmora::app::tools::stems {

namespace {

// The float before the "%"; none when it does not read as one whole number.
std::optional<float> read_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool is_demucs_progress_line(std::string_view line) {
  return line.find('%') != std::string_view::npos && line.find('|') != std::string_view::npos;
}

std::optional<DemucsProgress> demucs_progress(std::string_view line) {
  if (!is_demucs_progress_line(line)) return std::nullopt;
  const auto value = read_float(common::trim(line.substr(0, line.find('%'))));
  // 2^63 is the first float that a 64-bit integer cannot hold.
  if (!value || !std::isfinite(*value) || *value < 0.0f || *value >= 9223372036854775808.0f) return std::nullopt;
  return DemucsProgress{*value, static_cast<std::int64_t>(*value)};
}

std::optional<std::int64_t> demucs_percent(std::string_view line) {
  if (auto p = demucs_progress(line)) return p->percent;
  return std::nullopt;
}

}  // namespace velmora::app::tools::stems
