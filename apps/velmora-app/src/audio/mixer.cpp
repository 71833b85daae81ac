/*
 * Renders one block of output from the shared tracks and transport. A call reads the controls
 * once, aims the gain ramps at them, adds each audible track into a left and a right sum, then
 * applies the master gain and the limit while interleaving into the output. Position and meters
 * are published last. The ramps and the after-silence flag carry over between calls, so calls have
 * to come one after another from a single thread.
 */
#include "audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora::app::audio {

// The per-track buffers take their size from the member tracks_, which is declared first and so
// already holds the list; the parameter has been moved from by then.
Mixer::Mixer(std::shared_ptr<TrackList> tracks, std::shared_ptr<Transport> transport, std::uint64_t total_frames,
             std::uint32_t device_rate, std::uint16_t channels)
    : tracks_(std::move(tracks)),
      transport_(std::move(transport)),
      total_frames_(total_frames),
      channels_(channels),
      ramp_frames_(gain_ramp_frames(device_rate)),
      gains_(tracks_->size()),
      sum_l_(kMaxFrames),
      sum_r_(kMaxFrames),
      input_l_(tracks_->size()),
      input_r_(tracks_->size()) {
  // Source frames per output frame: 44100 Hz on a 48000 Hz device gives 0.91875, so output frame
  // 48000 reads source frame 44100.
  ratios_.reserve(tracks_->size());
  for (const Track& track : *tracks_)
    ratios_.push_back(device_rate == 0 ? 0.0 : static_cast<double>(track.sample_rate) / device_rate);
}

// Runs once per silent call, so the fall is paced by calls, not by time: a meter at 1.0 drops
// below the floor on the 83rd call and is then set to exactly 0.0.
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

float Mixer::target_gain(const Track& track, bool solo_active) noexcept {
  float volume = track.volume.load();
  if (volume != volume) volume = 0.0f;  // a NaN would stay in the ramp's arithmetic
  if (solo_active) return track.soloed.load(std::memory_order_relaxed) ? volume : 0.0f;
  return track.muted.load(std::memory_order_relaxed) ? 0.0f : volume;
}

void Mixer::mix(float* out, std::size_t frames) noexcept {
  const std::size_t c = channels_;
  Transport& transport = *transport_;
  if (!transport.playing.load(std::memory_order_acquire)) {
    decay_meters();
    after_silence_ = true;
    std::fill(out, out + frames * c, 0.0f);
    return;
  }

  TrackList& tracks = *tracks_;
  bool solo_active = false;
  for (const Track& track : tracks) solo_active = solo_active || track.soloed.load(std::memory_order_relaxed);
  // After silence there is nothing to fade from: the gains start where the
  // controls are.
  const bool from_silence = std::exchange(after_silence_, false);
  auto aim = [&](GainRamp& ramp, float target) {
    if (from_silence) {
      ramp.reset(target);
    } else {
      ramp.retarget(target, ramp_frames_);
    }
  };
  aim(master_, transport.master_volume.load());
  std::uint64_t p = transport.position.load(std::memory_order_acquire);
  // The comparison keeps the unsigned subtraction from wrapping when the position is at or past
  // the end. With 100 frames left and 256 asked for, 100 are mixed and the call ends playback;
  // with exactly 256 left, the next call mixes nothing and ends it.
  const std::uint64_t remaining = p < total_frames_ ? total_frames_ - p : 0;
  const std::size_t mixed = static_cast<std::size_t>(std::min<std::uint64_t>(frames, remaining));
  const bool ends = remaining < frames;

  std::fill(sum_l_.begin(), sum_l_.begin() + mixed, 0.0f);
  std::fill(sum_r_.begin(), sum_r_.begin() + mixed, 0.0f);
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    Track& track = tracks[k];
    GainRamp& gain = gains_[k];
    aim(gain, target_gain(track, solo_active));
    float in_l = 0.0f, in_r = 0.0f;
    // Tested after aiming, so a track just muted is still mixed until its ramp has reached 0.0.
    if (!gain.silent()) {
      const float* s = track.samples.data();
      const std::size_t len = track.samples.size();
      const std::size_t ch = track.channels;
      const double ratio = ratios_[k];
      // Frames [from, to) at the gains `gain_at` gives; false once the track has ended.
      auto mix_frames = [&](std::size_t from, std::size_t to, auto gain_at) {
        for (std::size_t f = from; f < to; ++f) {
          // The read point is computed from the absolute frame, so no rounding error builds up
          // over a long track. At ratio 0.5, frame 3 gives 1.5: a stereo track then reads halfway
          // between s[2] and s[4] on the left, s[3] and s[5] on the right. The last source frame
          // has no successor and is held.
          const double src = ratio * static_cast<double>(p + f);
          const double whole = std::floor(src);
          const auto frac = static_cast<float>(src - whole);
          const auto base = static_cast<std::size_t>(whole) * ch;
          if (base >= len) return false;  // the track has ended (the read point only moves on)
          const float g = gain_at(f);
          const float a = s[base];
          const float b = base + ch < len ? s[base + ch] : a;
          const float left = g * (a + (b - a) * frac);
          float right = left;  // a mono track feeds both sides
          if (ch > 1 && base + 1 < len) {
            const float cv = s[base + 1];
            const float d = base + ch + 1 < len ? s[base + ch + 1] : cv;
            right = g * (cv + (d - cv) * frac);
          }
          in_l = std::max(in_l, std::fabs(left));
          in_r = std::max(in_r, std::fabs(right));
          sum_l_[f] += left;
          sum_r_[f] += right;
        }
        return true;
      };
      // The ramp's frames first, then the rest at the gain it holds.
      const std::size_t moving = std::min(mixed, gain.moving());
      if (mix_frames(0, moving, [&gain](std::size_t f) { return gain.at(f); }))
        mix_frames(moving, mixed, [held = gain.target()](std::size_t) { return held; });
    }
    // Silent and ended tracks advance too, which keeps their ramps in step with the output.
    gain.advance(mixed);
    input_l_[k] = in_l;
    input_r_[k] = in_r;
  }

  for (std::size_t f = 0; f < mixed; ++f) {
    const float master = master_.at(f);
    float* frame = out + f * c;
    frame[0] = limit(master * sum_l_[f]);
    if (c > 1) frame[1] = limit(master * sum_r_[f]);
    std::fill(frame + std::min<std::size_t>(c, 2), frame + c, 0.0f);
  }
  master_.advance(mixed);
  std::fill(out + mixed * c, out + frames * c, 0.0f);

  // A seek stored meanwhile wins over this call's advance.
  if (transport.position.compare_exchange_strong(p, p + mixed, std::memory_order_acq_rel) && ends) {
    transport.playing.store(false, std::memory_order_release);
    after_silence_ = true;
  }

  for (std::size_t k = 0; k < tracks.size(); ++k) {
    Track& track = tracks[k];
    // Volumes up to 2.0 can push a peak past full scale, hence the cap. A peak of 0.5 after a
    // meter of 0.8 shows 0.68, the decayed value.
    track.peak_l.store(std::min(1.0f, std::max(input_l_[k], track.peak_l.load() * kMeterDecayPlaying)));
    track.peak_r.store(std::min(1.0f, std::max(input_r_[k], track.peak_r.load() * kMeterDecayPlaying)));
  }
}

}  // namespace velmora::app::audio
