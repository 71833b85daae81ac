#include "tools/stems/demucs_output.h"

#include <charconv>
#include <cmath>

#include "common/log.h"
#include "common/utf8.h"

namespace velmora::app::tools::stems {

namespace {

constexpr std::string_view kTarget = "velmora_lib::tools::stems";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

bool is_progress_line(std::string_view line) {
  return line.find('%') != std::string_view::npos && line.find('|') != std::string_view::npos;
}

bool is_error_line(std::string_view line) {
  return line.find("Traceback") != std::string_view::npos || line.find("Error") != std::string_view::npos ||
         line.find("Exception") != std::string_view::npos;
}

// The float before the "%"; none when it does not read as one whole number.
std::optional<float> read_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct Progress {
  float value = 0.0f;        // as written
  std::int64_t percent = 0;  // truncated toward zero
};

std::optional<Progress> progress_of(std::string_view line) {
  const auto value = read_float(trim(line.substr(0, line.find('%'))));
  // 2^63 is the first float that a 64-bit integer cannot hold.
  if (!value || !std::isfinite(*value) || *value < 0.0f || *value >= 9223372036854775808.0f) return std::nullopt;
  return Progress{*value, static_cast<std::int64_t>(*value)};
}

}  // namespace

std::optional<std::int64_t> demucs_percent(std::string_view line) {
  if (!is_progress_line(line)) return std::nullopt;
  if (auto p = progress_of(line)) return p->percent;
  return std::nullopt;
}

std::string read_demucs_output(script::LineReader& lines, const progress::ProgressCallback& on_progress) {
  lines.end_lines_at_carriage_return();
  std::string kept;
  bool keeping = false;
  while (auto line = lines.next()) {
    if (!common::is_valid_utf8(*line)) continue;
    if (is_progress_line(*line)) {
      if (const auto p = progress_of(*line)) {
        common::log::info(kTarget, "Demucs separation progress", {common::log::field("progress", p->value)});
        if (on_progress) on_progress(kDemucsStage, p->percent);
      }
      continue;
    }
    if (!keeping && is_error_line(*line)) keeping = true;
    if (keeping) {
      kept += *line;
      kept += '\n';
    }
  }
  return kept;
}

}  // namespace velmora::app::tools::stems
