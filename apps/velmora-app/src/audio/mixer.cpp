#include "audio/mixer.h"

#include <algorithm>
#include <cmath>

namespace velmora::app::audio {

Mixer::Mixer(std::shared_ptr<TrackList> tracks, std::shared_ptr<Transport> transport, std::uint64_t total_frames,
             std::uint32_t device_rate, std::uint16_t channels)
    : tracks_(std::move(tracks)),
      transport_(std::move(transport)),
      total_frames_(total_frames),
      channels_(channels),
      sum_l_(kMaxFrames),
      sum_r_(kMaxFrames),
      input_l_(tracks_->size()),
      input_r_(tracks_->size()) {
  ratios_.reserve(tracks_->size());
  for (const Track& track : *tracks_)
    ratios_.push_back(device_rate == 0 ? 0.0 : static_cast<double>(track.sample_rate) / device_rate);
}

void Mixer::decay_meters() noexcept {
  auto fall = [](AtomicF32& meter) {
    const float v = meter.load() * kMeterDecayPaused;
    meter.store(v < kMeterFloor ? 0.0f : v);
  };
  for (Track& track : *tracks_) {
    fall(track.peak_l);
    fall(track.peak_r);
  }
}

void Mixer::mix(float* out, std::size_t frames) noexcept {
  const std::size_t c = channels_;
  Transport& transport = *transport_;
  if (!transport.playing.load(std::memory_order_acquire)) {
    decay_meters();
    std::fill(out, out + frames * c, 0.0f);
    return;
  }

  TrackList& tracks = *tracks_;
  bool solo_active = false;
  for (const Track& track : tracks) solo_active = solo_active || track.soloed.load(std::memory_order_relaxed);
  const float master = transport.master_volume.load();
  std::uint64_t p = transport.position.load(std::memory_order_acquire);
  const std::uint64_t remaining = p < total_frames_ ? total_frames_ - p : 0;
  const std::size_t mixed = static_cast<std::size_t>(std::min<std::uint64_t>(frames, remaining));
  const bool ends = remaining < frames;

  std::fill(sum_l_.begin(), sum_l_.begin() + mixed, 0.0f);
  std::fill(sum_r_.begin(), sum_r_.begin() + mixed, 0.0f);
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    Track& track = tracks[k];
    const float volume = track.volume.load();
    const float gain = solo_active ? (track.soloed.load(std::memory_order_relaxed) ? volume : 0.0f)
                                   : (track.muted.load(std::memory_order_relaxed) ? 0.0f : volume);
    float in_l = 0.0f, in_r = 0.0f;
    if (gain != 0.0f) {
      const float* s = track.samples.data();
      const std::size_t len = track.samples.size();
      const std::size_t ch = track.channels;
      const double ratio = ratios_[k];
      for (std::size_t f = 0; f < mixed; ++f) {
        const double src = ratio * static_cast<double>(p + f);
        const double whole = std::floor(src);
        const auto frac = static_cast<float>(src - whole);
        const auto base = static_cast<std::size_t>(whole) * ch;
        if (base >= len) break;  // the track has ended (the read point only moves on)
        const float a = s[base];
        const float b = base + ch < len ? s[base + ch] : a;
        const float left = gain * (a + (b - a) * frac);
        float right = left;  // a mono track feeds both sides
        if (ch > 1 && base + 1 < len) {
          const float cv = s[base + 1];
          const float d = base + ch + 1 < len ? s[base + ch + 1] : cv;
          right = gain * (cv + (d - cv) * frac);
        }
        in_l = std::max(in_l, std::fabs(left));
        in_r = std::max(in_r, std::fabs(right));
        sum_l_[f] += left;
        sum_r_[f] += right;
      }
    }
    input_l_[k] = in_l;
    input_r_[k] = in_r;
  }

  for (std::size_t f = 0; f < mixed; ++f) {
    float* frame = out + f * c;
    frame[0] = limit(master * sum_l_[f]);
    if (c > 1) frame[1] = limit(master * sum_r_[f]);
    std::fill(frame + std::min<std::size_t>(c, 2), frame + c, 0.0f);
  }
  std::fill(out + mixed * c, out + frames * c, 0.0f);

  // A seek stored meanwhile wins over this call's advance.
  if (transport.position.compare_exchange_strong(p, p + mixed, std::memory_order_acq_rel) && ends)
    transport.playing.store(false, std::memory_order_release);

  for (std::size_t k = 0; k < tracks.size(); ++k) {
    Track& track = tracks[k];
    track.peak_l.store(std::min(1.0f, std::max(input_l_[k], track.peak_l.load() * kMeterDecayPlaying)));
    track.peak_r.store(std::min(1.0f, std::max(input_r_[k], track.peak_r.load() * kMeterDecayPlaying)));
  }
}

}  // namespace velmora::app::audio
