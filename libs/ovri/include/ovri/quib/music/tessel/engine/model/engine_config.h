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

// The invariants a separation relies on, checked before an engine is built.
// Config errors name the field: audio_channels, chunk_size, num_overlap,
// hop_length, n_fft, sources against num_sources, dims_0 against the channels.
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
