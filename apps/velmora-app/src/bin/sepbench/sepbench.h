#pragma once
// The command-line separation benchmark: loads the BS-RoFormer model, separates
// one WAV file, writes one 32-bit float WAV file per stem and reports timings.

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ovri/quib/music/tessel/engine/bsroformer/config.h"

namespace velmora::app::sepbench {

inline constexpr std::string_view kUsage =
    "Usage: sepbench --input <audio.wav> [--output <dir>] [--model <safetensors>]";
inline constexpr std::string_view kDefaultOutput = "bsroformer_output";
inline constexpr std::string_view kDefaultModel = "models/safetensors/vocals_bs_roformer.safetensors";

// Exit statuses: 0 after a complete run, 1 after the usage line, 2 after a
// failed step.
inline constexpr int kExitUsage = 1;
inline constexpr int kExitFailure = 2;

struct Streams {
  std::FILE* out = stdout;  // the report
  std::FILE* err = stderr;  // the usage line and failure messages
};

// The value after the first argument equal to `name`, when there is one.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name);
bool has_flag(std::span<const std::string> args, std::string_view name);

// The whole run. `args` holds the program name first. `model_config` replaces
// the built-in model configuration (tests run small models with it).
int run_sepbench(std::span<const std::string> args, const Streams& streams = {},
                 const ovri::quib::music::tessel::engine::bsroformer::BsRoformerConfig* model_config = nullptr);

}  // namespace velmora::app::sepbench
