/*
 * Picks the format the device is driven at and connects the mixer to it. The choice favours stereo
 * at the device's default rate, and the caller passes the result back in to build the stream, so
 * mixer and device agree on rate and channels. The renderer made there owns the mixer; on each
 * device callback it mixes floats into its own buffer and writes them out in the device's sample
 * type.
 */
#include "audio/output_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "audio/mixer.h"
#include "audio/sample_convert.h"
#include "common/log.h"

namespace velmora::app::audio {

namespace {

namespace pa = platform::audio;
using common::log::field;

constexpr std::string_view kTarget = "velmora_lib::audio";

// A lower rank is preferred; formats that build_output_stream has no renderer for share the last
// one.
int format_rank(pa::SampleFormat format) {
  switch (format) {
    case pa::SampleFormat::F32:
      return 0;
    case pa::SampleFormat::I16:
      return 1;
    case pa::SampleFormat::I32:
      return 2;
    default:
      return 3;
  }
}

void log_choice(std::string_view message, const pa::OutputConfig& config) {
  common::log::info(kTarget, message,
                    {field("channels", config.channels), field("sample_rate", config.sample_rate),
                     field("format", pa::to_string(config.sample_format))});
}

// Mixes into a float slice, then writes it in the device's format. Periods
// longer than the mixer takes at once are rendered slice by slice.
template <class Sample>
class PlayerRenderer final : public pa::Renderer {
 public:
  // The buffer's size is read from the member mixer_, which is declared first and already holds
  // the moved mixer. For stereo it is 4096 × 2 = 8192 floats.
  explicit PlayerRenderer(Mixer mixer) : mixer_(std::move(mixer)), slice_(Mixer::kMaxFrames * mixer_.channels()) {}

  void render(void* out, std::size_t frames) noexcept override {
    const std::size_t c = mixer_.channels();
    auto* dst = static_cast<Sample*>(out);
    while (frames > 0) {
      // A period of 10000 frames is rendered as 4096, 4096 and 1808; each slice moves the position
      // on, so the next one continues where it stopped.
      const std::size_t n = std::min(frames, Mixer::kMaxFrames);
      mixer_.mix(slice_.data(), n);
      if constexpr (std::is_same_v<Sample, float>) {
        std::memcpy(dst, slice_.data(), n * c * sizeof(float));
      } else {
        for (std::size_t i = 0; i < n * c; ++i) dst[i] = to_device_sample<Sample>(slice_[i]);
      }
      dst += n * c;
      frames -= n;
    }
  }

 private:
  Mixer mixer_;
  std::vector<float> slice_;
};

}  // namespace

common::Result<pa::OutputConfig> choose_output_config(pa::OutputDevice& device) {
  auto fallback = device.default_output_config();
  if (!fallback) return common::fail("Failed to get default output config: " + fallback.error().message);
  auto ranges = device.supported_output_configs();
  if (!ranges) return common::fail("Failed to query output configs: " + ranges.error().message);
  if (ranges->empty()) return common::fail("No supported output configurations found");

  const std::uint32_t rate = fallback->sample_rate;
  std::vector<pa::OutputConfigRange> stereo;
  for (const auto& range : *ranges)
    if (range.channels == 2) stereo.push_back(range);
  // The stable sort keeps the device's own order among ranges of the same format.
  std::stable_sort(stereo.begin(), stereo.end(), [](const auto& a, const auto& b) {
    return format_rank(a.sample_format) < format_rank(b.sample_format);
  });

  // The rate counts before the format: with a default of 48000 Hz, an I16 range up to 96000 Hz
  // wins over an F32 range that stops at 44100 Hz.
  for (const auto& range : stereo) {
    if (range.min_sample_rate <= rate && rate <= range.max_sample_rate) {
      auto config = range.at(rate);
      log_choice("Selected stereo output config at device rate", config);
      return config;
    }
  }
  // No stereo range covers the default rate, so the best-ranked format is used at its highest
  // rate, and the mixer resamples to that.
  if (!stereo.empty()) {
    auto config = stereo.front().at(stereo.front().max_sample_rate);
    log_choice("Selected stereo output config (fallback rate)", config);
    return config;
  }
  log_choice("Using default output config (no stereo config found)", *fallback);
  return *fallback;
}

common::Result<std::unique_ptr<pa::OutputStream>> build_output_stream(pa::OutputDevice& device,
                                                                      const pa::OutputConfig& config,
                                                                      std::shared_ptr<TrackList> tracks,
                                                                      std::shared_ptr<Transport> transport,
                                                                      std::uint64_t total_frames) {
  // The mixer writes channel 0 of each frame unconditionally and divides by the rate for its
  // ratios, so neither may be 0 here.
  if (config.channels == 0 || config.sample_rate == 0)
    return common::fail(fmt::format("Failed to build stream: the configuration has {} channels at {} Hz",
                                    config.channels, config.sample_rate));
  Mixer mixer(std::move(tracks), std::move(transport), total_frames, config.sample_rate, config.channels);
  std::shared_ptr<pa::Renderer> renderer;
  // The sample type is fixed once per stream, which leaves no format test inside the render loop.
  switch (config.sample_format) {
    case pa::SampleFormat::F32:
      renderer = std::make_shared<PlayerRenderer<float>>(std::move(mixer));
      break;
    case pa::SampleFormat::I16:
      renderer = std::make_shared<PlayerRenderer<std::int16_t>>(std::move(mixer));
      break;
    case pa::SampleFormat::I32:
      renderer = std::make_shared<PlayerRenderer<std::int32_t>>(std::move(mixer));
      break;
    default:
      return common::fail(fmt::format("Unsupported output format: {}", pa::to_string(config.sample_format)));
  }
  auto stream = device.build_output_stream(config, std::move(renderer));
  if (!stream) return common::fail("Failed to build stream: " + stream.error().message);
  return std::move(*stream);
}

}  // namespace velmora::app::audio
