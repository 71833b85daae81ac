#pragma once
// The stages that the registry's model roads report to an optional observer.

#include <cstdint>
#include <functional>
#include <optional>

namespace ovri::models {

struct ModelLoadStage {
  enum class Kind : int {
    Resolving = 0,
    FoundInCache = 2,
    Downloading = 3,  // with bytes_written and total_expected
    Downloaded = 4,
    PreparingWeights = 5,
    WeightsReady = 6,
  };
  Kind kind = Kind::Resolving;
  std::uint64_t bytes_written = 0;
  std::optional<std::uint64_t> total_expected;

  bool operator==(const ModelLoadStage&) const = default;
};

// Receives the stages on the calling thread; may be empty.
using StageObserver = std::function<void(const ModelLoadStage&)>;

}  // namespace ovri::models
