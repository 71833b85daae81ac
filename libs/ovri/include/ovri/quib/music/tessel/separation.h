#pragma once
// What the Tessel engines share: the result record, progress reporting and the
// run's cancel flag.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ovri::quib::music::tessel {

// The error text of a cancelled run (its kind is common::kCancelled); the
// interface recognises it as a clean cancel.
inline constexpr std::string_view kCancelledText = "__TESSEL_CANCELLED__";

// Called synchronously on the engine's thread after every chunk.
using ProgressCallback = std::function<void(std::string_view stage, std::int64_t percent)>;

// The run's shared cancel flag (as registered in the application's CancelRegistry).
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct SeparateParams {
  ProgressCallback on_progress;  // may be empty
  CancelFlag cancel;             // may be null; polled before every chunk and between layers
};

struct Stem {
  std::string name;
  std::vector<float> samples;  // interleaved stereo, 44100 Hz
};

struct SeparatedStems {
  std::vector<Stem> stems;       // in the engine's fixed order
  std::uint64_t elapsed_ms = 0;  // start of the call to the end of output assembly
};

}  // namespace ovri::quib::music::tessel
