/*
 * Loads one file as interleaved float samples by trying the WAV reader first and the general
 * decoder when that reader declines. The size estimate takes the same two roads in the same order,
 * so that it speaks of the samples the load would produce. Both roads meet in load_track, which
 * turns away a track without channels or rate.
 */
#include "audio/track_loader.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "audio/wav_track.h"
#include "common/log.h"
#include "velmora/dozozuva/decode/decoder.h"

namespace velmora::app::audio {

namespace {

namespace decode = velmora::dozozuva::decode;
using common::log::field;

constexpr std::string_view kTarget = "velmora_lib::audio";

// What the codec parameters leave open.
constexpr std::uint32_t kDefaultRate = 44100;
constexpr std::uint16_t kDefaultChannels = 2;
constexpr std::uint16_t kDefaultBits = 16;

// The path is named for the first three steps; a decoder failure carries just its cause.
common::Error open_error(const std::string& path, const decode::TrackOpenError& e) {
  switch (e.step) {
    case decode::TrackOpenStep::Open:
      return common::Error{"io", fmt::format("Cannot open '{}': {}", path, e.cause)};
    case decode::TrackOpenStep::Probe:
      return common::Error{"probe", fmt::format("Probe failed for '{}': {}", path, e.cause)};
    case decode::TrackOpenStep::NoTrack:
      return common::Error{"no_track", fmt::format("No audio track in '{}'", path)};
    case decode::TrackOpenStep::Decoder:
      return common::Error{"decoder", fmt::format("Decoder failed: {}", e.cause)};
  }
  // Reached only if step holds a value outside the listed ones.
  return common::Error{"decoder", fmt::format("Decoder failed: {}", e.cause)};
}

void log_loaded(std::string_view message, const std::string& path, const DecodedTrack& track) {
  common::log::info(kTarget, message,
                    {field("path", path), field("channels", track.channels), field("sample_rate", track.sample_rate),
                     field("bits_per_sample", track.bits_per_sample), field("frames", track.frames())});
}

common::Result<DecodedTrack> decode_track(const std::string& path) {
  auto decoder = decode::TrackDecoder::open(path);
  if (!decoder) return common::fail(open_error(path, decoder.error()));
  const decode::TrackParams& params = decoder->params();
  DecodedTrack track;
  // A parameter of 0 means not stated here and gets the default, so this road never yields a zero
  // rate, channel count or sample width.
  track.sample_rate = params.sample_rate > 0 ? params.sample_rate : kDefaultRate;
  track.channels = params.channels > 0 ? params.channels : kDefaultChannels;
  track.bits_per_sample = params.bits_per_sample > 0 ? params.bits_per_sample : kDefaultBits;
  // One allocation for the stated length plus a second of slack (codec
  // delay, rounding), instead of a list that doubles as it grows.
  // (A length no allocation can hold is a lie of the container: then grow.)
  if (params.frames) {
    try {
      // Ten seconds of stereo at 44100 Hz reserve (441000 + 44100) * 2 = 970200 floats.
      track.samples.reserve((*params.frames + track.sample_rate) * track.channels);
    } catch (const std::exception&) {
    }
  }
  // Blocks are appended as they come; their own rate and channel arguments are ignored, and the
  // track keeps the values set above.
  decoder->decode([&](std::span<const float> block, std::uint32_t, std::uint16_t) {
    track.samples.insert(track.samples.end(), block.begin(), block.end());
    return true;
  });
  log_loaded("Decoded track", path, track);
  return track;
}

}  // namespace

common::Result<DecodedTrack> load_track(const std::string& path) {
  auto loaded = [&]() -> common::Result<DecodedTrack> {
    // The outer optional tells whether the WAV reader took the file, the inner result whether that
    // went well. An inner error is final and does not reach the general decoder.
    if (auto wav = load_wav_track(path)) {
      if (*wav) log_loaded("Loaded WAV track", path, **wav);
      return std::move(*wav);
    }
    return decode_track(path);
  }();
  if (!loaded) return loaded;
  // These two checks matter for the WAV road, since decode_track has already replaced zeros by
  // defaults.
  if (loaded->channels == 0) return common::fail(fmt::format("Cannot play '{}': it declares zero channels", path));
  if (loaded->sample_rate == 0)
    return common::fail(fmt::format("Cannot play '{}': it declares a sample rate of 0 Hz", path));
  return loaded;
}

// Works from the stated length: 441000 stereo frames give 441000 * 2 * 4 = 3528000 bytes. The
// slack that decode_track reserves is not counted.
std::uint64_t estimate_track_bytes(const std::string& path) {
  if (auto bytes = estimate_wav_bytes(path)) return *bytes;
  auto decoder = decode::TrackDecoder::open(path);
  if (!decoder || !decoder->params().frames) return 0;
  const decode::TrackParams& params = decoder->params();
  const std::uint64_t channels = params.channels > 0 ? params.channels : kDefaultChannels;
  return *params.frames * channels * sizeof(float);
}

std::optional<std::uint64_t> memory_available() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    // The label is 13 characters long; the extraction below skips the spaces that pad the number.
    if (!line.starts_with("MemAvailable:")) continue;
    std::istringstream fields(line.substr(13));
    std::uint64_t kib = 0;
    // The figure is in units of 1024 bytes, so 2048 becomes 2097152.
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace velmora::app::audio
