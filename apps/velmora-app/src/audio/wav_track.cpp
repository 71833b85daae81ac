/*
 * Adapts the shared WAV reader to the player's DecodedTrack and predicts how much memory its
 * samples will take. An empty optional from either function tells the track loader to use the
 * general decoder instead.
 */
#include "audio/wav_track.h"

#include <fmt/format.h>

#include "velmora/audio/wav_reader.h"

namespace velmora::app::audio {

std::optional<common::Result<DecodedTrack>> load_wav_track(const std::string& path) {
  auto wav = velmora::audio::read_wav(path, velmora::audio::WavReadMode::Lenient);
  if (!wav) {
    // Zero channels must not fall through to the general road, where an unstated channel count is
    // replaced by two.
    if (wav.error().kind == velmora::audio::kZeroChannelsKind)
      return common::Result<DecodedTrack>(
          common::fail(fmt::format("Cannot play '{}': it declares zero channels", path)));
    return std::nullopt;
  }
  return DecodedTrack{.samples = std::move(wav->samples),
                      .sample_rate = wav->layout.sample_rate,
                      .channels = wav->layout.channels,
                      .bits_per_sample = wav->layout.bits_per_sample};
}

std::optional<std::uint64_t> estimate_wav_bytes(const std::string& path) {
  auto info = velmora::audio::probe_wav(path);
  if (!info || !velmora::audio::samples_convertible(info->layout)) return std::nullopt;
  const std::uint64_t channels = info->layout.channels;
  const std::uint64_t width = info->layout.bytes_per_sample;
  if (width == 0 || channels == 0) return std::nullopt;
  // Counts the bytes really present and rounds up to whole frames: 10 bytes of 16-bit stereo are 5
  // samples, counted as 3 frames or 6 samples, 24 bytes as floats.
  const std::uint64_t samples = (info->present_bytes / width + channels - 1) / channels * channels;
  return samples * sizeof(float);
}

}  // namespace velmora::app::audio
