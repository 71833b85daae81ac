/*
 * Reduces a loaded track to a fixed number of minimum and maximum pairs and writes them as JSON.
 * The scan reads samples, which do not change after loading, and touches none of the track's
 * atomics.
 */
#include "audio/waveform.h"

#include <algorithm>

#include "audio/json_f32.h"

namespace velmora::app::audio {

WaveformPeaks waveform_peaks(const Track& track) {
  WaveformPeaks peaks{.min_max = std::vector<std::pair<float, float>>(kWaveformBins, {1.0f, -1.0f}),
                      .duration_secs = track.duration_secs,
                      .sample_rate = track.sample_rate};
  const std::size_t channels = track.channels;
  if (channels == 0) return peaks;
  const std::size_t count = track.samples.size();
  // Whole frames per bin: 1001999 frames give 500, leaving 1999 unread at the end. With 300 frames
  // the floor of 1 applies, and bins 300 to 1999 get no sample.
  const std::size_t bin_frames = std::max<std::size_t>(1, count / channels / kWaveformBins);
  for (std::size_t b = 0; b < kWaveformBins; ++b) {
    const std::size_t start = b * bin_frames * channels;
    const std::size_t end = std::min((b + 1) * bin_frames * channels, count);
    auto& [lo, hi] = peaks.min_max[b];
    for (std::size_t i = start; i < end; i += channels) {
      const float s = track.samples[i];
      // Two separate tests, because the first sample usually has to set both ends: 0.5 turns (1.0,
      // -1.0) into (0.5, 0.5).
      if (s < lo) lo = s;
      if (s > hi) hi = s;
    }
  }
  return peaks;
}

common::Json write_waveform_peaks(const WaveformPeaks& peaks) {
  common::Json pairs = common::Json::array();
  for (const auto& [lo, hi] : peaks.min_max) pairs.push_back(common::Json::array({json_f32(lo), json_f32(hi)}));
  common::Json out = common::Json::object();
  out["minMax"] = std::move(pairs);
  out["durationSecs"] = peaks.duration_secs;
  out["sampleRate"] = peaks.sample_rate;
  return out;
}

}  // namespace velmora::app::audio
