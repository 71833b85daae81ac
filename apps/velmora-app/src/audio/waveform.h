#pragma once
// The waveform overview of a track for the load reply: 2000 (min, max) pairs
// over channel 0, plus the track's duration and rate.

#include <cstdint>
#include <utility>
#include <vector>

#include "audio/track.h"
#include "common/json.h"

namespace velmora::app::audio {

inline constexpr std::size_t kWaveformBins = 2000;

struct WaveformPeaks {
  std::vector<std::pair<float, float>> min_max;  // kWaveformBins pairs
  double duration_secs = 0.0;
  std::uint32_t sample_rate = 0;
};

// Bin b covers frames [b × bin, (b + 1) × bin) with bin = max(1, frames / 2000);
// its pair starts at (1.0, -1.0) and takes in the first sample of each frame.
// Bins past the end keep (1.0, -1.0); frames after the last full bin are not looked at.
WaveformPeaks waveform_peaks(const Track& track);

// {"minMax": [[min, max], ...], "durationSecs": ..., "sampleRate": ...}
common::Json write_waveform_peaks(const WaveformPeaks& peaks);

}  // namespace velmora::app::audio
