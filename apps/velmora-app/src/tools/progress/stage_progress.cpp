#include "tools/progress/stage_progress.h"

#include <limits>

namespace velmora::app::tools::progress {

std::optional<StageProgress> progress_of(const common::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto stage = value.find("stage");
  const auto percent = value.find("percent");
  if (stage == value.end() || !stage->is_string()) return std::nullopt;
  if (percent == value.end()) return std::nullopt;
  // The parser keeps a number written without fraction or exponent as an
  // integer (unsigned when it is not negative); a float never counts.
  if (percent->is_number_unsigned()) {
    const auto u = percent->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return StageProgress{stage->get<std::string>(), static_cast<std::int64_t>(u)};
  }
  if (percent->is_number_integer()) return StageProgress{stage->get<std::string>(), percent->get<std::int64_t>()};
  return std::nullopt;
}

}  // namespace velmora::app::tools::progress
