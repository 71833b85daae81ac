/*
 * Turns a model's JSON config into settings and derives the network's input shape from them.
 * Reading a file checks its encoding and passes the text to the parser, which is lenient: absent
 * or mistyped keys keep their defaults. Ranges are checked in a separate validation step, which
 * must pass before the shape is computed elsewhere, since the shape divides by the hop length.
 */
#include "ovri/quib/music/tessel/engine/model/engine_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/json.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "ovri/quib/music/tessel/engine/model/chunk_tensor.h"

namespace ovri::quib::music::tessel::engine::model {
namespace {

using Json = common::Json;

std::unexpected<SeparationError> config_error(std::string text) {
  return std::unexpected(SeparationError{SeparationErrorKind::Config, std::move(text)});
}

// Only a non-negative integer that fits 64 bits; anything else leaves the default.
void read_size(const Json& object, const char* key, std::size_t& field) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  if (it->is_number_unsigned()) {
    field = static_cast<std::size_t>(it->get<std::uint64_t>());
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    field = static_cast<std::size_t>(it->get<std::int64_t>());
  }
}

void read_bool(const Json& object, const char* key, bool& field) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_boolean()) field = it->get<bool>();
}

}  // namespace

SeparationResult<EngineModelConfig> parse_engine_config(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) return config_error(fmt::format("Invalid JSON: {}", parsed.error().message));
  const Json& value = *parsed;

  EngineModelConfig config;
  // Valid JSON that is no object, such as a list, gives the defaults rather than an error.
  if (!value.is_object()) return config;

  if (const auto it = value.find("model_type"); it != value.end() && it->is_string()) {
    config.model_type = it->get<std::string>();
  }
  if (const auto it = value.find("sources"); it != value.end() && it->is_array()) {
    for (const auto& element : *it) {
      // Entries that are not strings are skipped, so the list can end up shorter than in the file.
      if (element.is_string()) config.sources.push_back(element.get<std::string>());
    }
  }
  read_size(value, "num_sources", config.num_sources);
  read_size(value, "audio_channels", config.audio_channels);
  // Starts from the default so that an absent key keeps it. A value of 4294967396 ends up as 100.
  std::size_t rate = config.sample_rate;
  read_size(value, "sample_rate", rate);
  config.sample_rate = static_cast<std::uint32_t>(rate & 0xffffffffu);  // the low 32 bits, as documented
  read_size(value, "chunk_size", config.chunk_size);
  read_size(value, "num_overlap", config.num_overlap);
  read_size(value, "n_fft", config.n_fft);
  read_size(value, "hop_length", config.hop_length);
  read_size(value, "win_length", config.win_length);
  read_bool(value, "center", config.center);
  read_bool(value, "normalized", config.normalized);
  read_size(value, "dims_0", config.dims_0);
  read_size(value, "freq_bins", config.freq_bins);
  read_size(value, "time_frames", config.time_frames);
  return config;
}

SeparationResult<EngineModelConfig> read_engine_config(const std::filesystem::path& path) {
  const auto read = common::read_file(path);
  if (!read)
    return std::unexpected(SeparationError{SeparationErrorKind::Io, "Failed to read config: " + read.error().message});
  const std::string& text = *read;
  if (!common::is_valid_utf8(text)) {
    return std::unexpected(
        SeparationError{SeparationErrorKind::Io, "Failed to read config: stream did not contain valid UTF-8"});
  }
  return parse_engine_config(text);
}

// Reports the first broken rule. The order matters: the bounds on channels, chunk, hop and FFT
// size come first, so the arithmetic further down works on small, non-zero numbers.
SeparationResult<void> validate_engine_config(const EngineModelConfig& c) {
  if (c.num_sources < 1 || c.num_sources > kMaxSources) {
    return config_error(fmt::format("num_sources {} must be between 1 and {}", c.num_sources, kMaxSources));
  }
  if (c.audio_channels < 1 || c.audio_channels > kMaxAudioChannels) {
    return config_error(fmt::format("audio_channels {} must be between 1 and {}", c.audio_channels, kMaxAudioChannels));
  }
  if (c.chunk_size < 1 || c.chunk_size > kMaxChunkSize) {
    return config_error(fmt::format("chunk_size {} must be between 1 and {}", c.chunk_size, kMaxChunkSize));
  }
  if (c.num_overlap == 0 || c.num_overlap > c.chunk_size) {
    return config_error(fmt::format("num_overlap {} must be between 1 and chunk_size {}", c.num_overlap, c.chunk_size));
  }
  if (c.hop_length < 1 || c.hop_length > kMaxFftSize) {
    return config_error(fmt::format("hop_length {} must be between 1 and {}", c.hop_length, kMaxFftSize));
  }
  if (c.n_fft < 2 || c.n_fft > kMaxFftSize) {
    return config_error(fmt::format("n_fft {} must be between 2 and {}", c.n_fft, kMaxFftSize));
  }
  // Fewer names than stems are accepted, even none; more are refused.
  if (c.sources.size() > c.num_sources) {
    return config_error(fmt::format("sources names {} stems but num_sources is {}", c.sources.size(), c.num_sources));
  }
  if (c.dims_0 < 2 * c.audio_channels || c.dims_0 > kMaxPlanesPerStem) {
    return config_error(fmt::format("dims_0 {} must be between 2 x audio_channels ({}) and {}", c.dims_0,
                                    2 * c.audio_channels, kMaxPlanesPerStem));
  }
  // The single limits can each hold while the product is still far too large, so the whole shape
  // is measured too. A product that cannot be given is refused like one over the limit.
  const auto shape = chunk_input_shape(c);
  const auto values = checked_product(shape);
  if (!values || *values > kMaxChunkInputValues) {
    return config_error(fmt::format("a chunk's network input [{}] holds more than {} values", fmt::join(shape, ", "),
                                    kMaxChunkInputValues));
  }
  return {};
}

StftSettings engine_stft_settings(const EngineModelConfig& c) {
  return StftSettings{
      .n_fft = c.n_fft, .hop = c.hop_length, .win = c.win_length, .center = c.center, .normalized = c.normalized};
}

// Samples to add so that an scnet chunk spans an odd number of hops; other model types get 0. The
// chunk is first rounded up to whole hops, then one more hop is added if the count is even. With a
// hop of 4, a chunk of 10 gets 2 (12 samples, 3 hops), and a chunk of 8 gets 4 (also 12 samples).
std::size_t scnet_chunk_padding(const EngineModelConfig& c) {
  if (c.model_type != "scnet" || c.hop_length == 0) return 0;
  const std::size_t r = c.chunk_size % c.hop_length;
  const std::size_t a = r == 0 ? 0 : c.hop_length - r;
  const std::size_t hops = (c.chunk_size + a) / c.hop_length;
  return hops % 2 == 0 ? a + c.hop_length : a;
}

std::array<std::size_t, 4> chunk_input_shape(const EngineModelConfig& c) {
  const std::size_t length = c.chunk_size + scnet_chunk_padding(c);
  // A real transform of n_fft samples has n_fft / 2 + 1 bins; a smaller freq_bins cuts them down,
  // a larger one has no effect.
  const std::size_t bins = std::min(c.freq_bins, c.n_fft / 2 + 1);
  // As the forward STFT counts them: centring pads n_fft / 2 on both sides.
  const std::size_t padded = c.center ? length + 2 * (c.n_fft / 2) : length;
  // The test keeps the unsigned subtraction from wrapping when the signal is shorter than one
  // window. With n_fft 8, hop 4 and length 12, centring gives 20 padded samples and (20 - 8) / 4 +
  // 1 = 4 frames; without it there are 2.
  const std::size_t frames = padded >= c.n_fft ? (padded - c.n_fft) / c.hop_length + 1 : 0;
  return {1, 2 * c.audio_channels, bins, frames};
}

}  // namespace ovri::quib::music::tessel::engine::model
