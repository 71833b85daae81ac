#include "audio/json_f32.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace velmora::app::audio {

common::Json json_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest decimal that reads back as this float, read as a double.
  char text[32];
  const auto written = fmt::format_to_n(text, sizeof text, "{}", value);
  double widened = value;
  std::from_chars(text, written.out, widened);
  return widened;
}

}  // namespace velmora::app::audio
