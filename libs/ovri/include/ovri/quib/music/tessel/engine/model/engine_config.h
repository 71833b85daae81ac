#pragma once
// The model configuration that travels beside a configured model file (a JSON
// object): stem names, channels, sample rate, chunking, STFT parameters and
// the shape of the network's tensors.
//
// Reading is lenient: every key is optional and has a default, a value of the
// wrong JSON type counts as absent, unknown keys are ignored. Only an
// unreadable file and malformed JSON are errors. Whether the values make a
// usable engine is checked when an engine is built (`validate_engine_config`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ovri/quib/music/tessel/engine/separation_error.h"
#include "ovri/quib/music/tessel/engine/stft.h"

namespace ovri::quib::music::tessel::engine::model {

struct EngineModelConfig {
  std::string model_type = "unknown";  // "scnet" switches on the extra chunk padding; nothing else is read
  std::vector<std::string> sources;    // stem names, in the order of the stems in the network's output
  std::size_t num_sources = 4;         // stems in the network's output
  std::size_t audio_channels = 2;      // channels of the audio the model works on
  std::uint32_t sample_rate = 44100;   // Hz
  std::size_t chunk_size = 485100;     // samples per channel in one chunk
  std::size_t num_overlap = 4;         // chunks covering each sample; step = chunk_size / num_overlap
  std::size_t n_fft = 4096;
  std::size_t hop_length = 1024;
  std::size_t win_length = 4096;  // as configured; the STFT window always has n_fft points
  bool center = true;
  bool normalized = true;
  std::size_t dims_0 = 4;         // planes per stem on the output's second axis
  std::size_t freq_bins = 2049;   // bin rows the network takes (the lowest ones)
  std::size_t time_frames = 476;  // kept, not used by the separation

  bool operator==(const EngineModelConfig&) const = default;
};

// Reads the configuration file. Errors: Io "Failed to read config: {reason}"
// (missing, unreadable or not UTF-8), Config "Invalid JSON: {parser message}".
SeparationResult<EngineModelConfig> read_engine_config(const std::filesystem::path& path);

// The same from text already in memory (only the Config error applies).
SeparationResult<EngineModelConfig> parse_engine_config(std::string_view text);

// Bounds on the values an engine is built from. The separation indexes the
// network's output and sizes its buffers by products of these; the bounds keep
// every such product far inside 64 bits and refuse what no model needs.
inline constexpr std::size_t kMaxSources = 64;                 // num_sources
inline constexpr std::size_t kMaxAudioChannels = 16;           // audio_channels
inline constexpr std::size_t kMaxChunkSize = 1u << 24;         // chunk_size, samples (6 min at 44.1 kHz)
inline constexpr std::size_t kMaxFftSize = 1u << 16;           // n_fft and hop_length
inline constexpr std::size_t kMaxPlanesPerStem = 1024;         // dims_0
inline constexpr std::size_t kMaxChunkInputValues = 1u << 30;  // the network input of one chunk (4 GiB)

// The invariants a separation relies on, checked before an engine is built,
// in this order; each failure is a Config error with this text:
//   "num_sources {n} must be between 1 and 64"
//   "audio_channels {n} must be between 1 and 16"
//   "chunk_size {n} must be between 1 and 16777216"
//   "num_overlap {n} must be between 1 and chunk_size {chunk_size}"
//   "hop_length {n} must be between 1 and 65536"
//   "n_fft {n} must be between 2 and 65536"
//   "sources names {count} stems but num_sources is {n}"
//   "dims_0 {n} must be between 2 x audio_channels ({2c}) and 1024"
//   "a chunk's network input [1, {2c}, {bins}, {frames}] holds more than 1073741824 values"
// The lenient reader never produces a negative value (it keeps the default);
// a value that wrapped around before it got here is refused as too large.
SeparationResult<void> validate_engine_config(const EngineModelConfig& config);

// STFT settings of an engine built from this configuration.
StftSettings engine_stft_settings(const EngineModelConfig& config);

// Zeros appended to every channel of a chunk when `model_type` is exactly
// "scnet": up to a multiple of the hop, plus one more hop when that count of
// hops is even (0 for every other model type).
std::size_t scnet_chunk_padding(const EngineModelConfig& config);

// The shape (1, 2 x channels, bins, frames) of the network input of every
// chunk: bins = min(freq_bins, n_fft / 2 + 1), frames as the STFT of the
// (padded) chunk gives them. Requires a configuration that validates.
std::array<std::size_t, 4> chunk_input_shape(const EngineModelConfig& config);

}  // namespace ovri::quib::music::tessel::engine::model
