#pragma once
// A stage text and a percent, as separation jobs, scripts and transfer tools
// report them, and how a parsed progress object yields one.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace velmora::app::tools::progress {

// A stage text and a percent (not checked against a range).
struct StageProgress {
  std::string stage;
  std::int64_t percent = 0;
  bool operator==(const StageProgress&) const = default;
};

// The stage and percent of a parsed progress object: "stage" a JSON string,
// "percent" an integer written without fraction or exponent, within the
// signed 64-bit range. Anything else is none.
std::optional<StageProgress> progress_of(const common::Json& value);

}  // namespace velmora::app::tools::progress
