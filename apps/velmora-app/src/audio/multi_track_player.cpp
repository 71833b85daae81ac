/*
 * Prepares decoded tracks for playback and steers them while another thread renders. Creation
 * settles the device configuration first, since the length in output frames depends on its rate,
 * then fills the track list and starts the thread last. From then on both sides meet in shared
 * objects: atomics in the tracks and the transport carry the controls one way and position and
 * meters the other, and the stop signal ends the thread.
 */
#include "audio/multi_track_player.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/audio_thread.h"
#include "audio/output_stream.h"
#include "common/log.h"

namespace velmora::app::audio {

namespace {
constexpr std::string_view kTarget = "velmora_lib::audio";
}

// The flag is set under the mutex so that a waiter between its check and its sleep can't miss the
// wake-up. Notifying after the unlock spares the woken thread a wait for the mutex.
void StopSignal::raise() {
  {
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  wake_.notify_all();
}

bool StopSignal::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

// The predicate is checked before sleeping and after each wake-up, so an earlier raise returns
// true at once and a spurious wake-up goes back to waiting. False means the timeout passed without
// a raise.
bool StopSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, timeout, [this] { return raised_; });
}

std::uint64_t output_frames(const std::vector<DecodedTrack>& tracks, std::uint32_t device_rate) {
  std::uint64_t longest = 0;
  for (const DecodedTrack& track : tracks) {
    if (track.sample_rate == 0) continue;
    // Equal rates skip the floating-point path and stay exact. Otherwise a part frame counts as a
    // whole one, so the tail isn't cut: 100 frames at 44100 Hz on a 48000 Hz device are 108.84,
    // counted as 109.
    const std::uint64_t frames =
        track.sample_rate == device_rate
            ? track.frames()
            : static_cast<std::uint64_t>(std::ceil(static_cast<double>(device_rate) *
                                                   static_cast<double>(track.frames()) / track.sample_rate));
    longest = std::max(longest, frames);
  }
  return longest;
}

common::Result<std::unique_ptr<MultiTrackPlayer>> MultiTrackPlayer::create(
    std::vector<DecodedTrack> decoded, std::shared_ptr<platform::audio::OutputHost> host) {
  using common::log::field;
  std::uint64_t source_frames = 0;
  for (const DecodedTrack& track : decoded) {
    // The loaders refuse such files; the mixer's arithmetic needs both.
    if (track.channels == 0 || track.sample_rate == 0)
      return common::fail("Cannot play a track without channels or without a sample rate");
    source_frames = std::max(source_frames, track.frames());
  }

  auto device = host->default_output_device();
  if (!device) return common::fail("No audio output device found");
  auto config = choose_output_config(*device);
  if (!config) return common::fail(config.error());
  if (config->sample_rate == 0) return common::fail("The output device offers a sample rate of 0 Hz");

  std::unique_ptr<MultiTrackPlayer> player(new MultiTrackPlayer());
  player->output_config_ = *config;
  player->source_rate_ = decoded.empty() ? 0 : decoded.front().sample_rate;
  // device_rate() reads output_config_, so the configuration has to be stored before this call.
  player->total_frames_ = output_frames(decoded, player->device_rate());

  // Built in place: tracks hold atomics and never move once shared.
  player->tracks_ = std::make_shared<TrackList>(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    Track& track = (*player->tracks_)[i];
    DecodedTrack& d = decoded[i];
    // The duration is taken before the samples are moved out of the decoded track.
    track.duration_secs = d.sample_rate == 0 ? 0.0 : static_cast<double>(d.frames()) / d.sample_rate;
    track.samples = std::move(d.samples);
    track.sample_rate = d.sample_rate;
    track.channels = d.channels;
    track.bits_per_sample = d.bits_per_sample;
  }

  common::log::info(
      kTarget, "Multi-track player initialized",
      {field("source_sr", player->source_rate_), field("output_sr", player->device_rate()),
       field("output_fmt", platform::audio::to_string(config->sample_format)), field("output_ch", config->channels),
       field("tracks", player->tracks_->size()), field("source_frames", source_frames),
       field("output_frames", player->total_frames_), field("device", device->name())});

  // The device is moved away here, so the log entry above has to read its name first. The thread
  // gets shared references and copies, not the player itself.
  AudioThreadArgs args{.device = std::move(device),
                       .config = player->output_config_,
                       .tracks = player->tracks_,
                       .transport = player->transport_,
                       .stop = player->stop_,
                       .total_frames = player->total_frames_};
  try {
    player->audio_thread_ = std::thread([args = std::move(args)]() mutable {
      pthread_setname_np(pthread_self(), "tessel-audio");
      run_audio_thread(std::move(args));
    });
  } catch (const std::system_error& e) {
    return common::fail(fmt::format("Failed to spawn audio thread: {}", e.code().message()));
  }
  return player;
}

MultiTrackPlayer::~MultiTrackPlayer() {
  // Raising comes before joining, or the join would wait on a thread that was not told to end. The
  // thread isn't joinable when its creation failed and the half-built player is dropped.
  stop_->raise();
  if (audio_thread_.joinable()) audio_thread_.join();
}

void MultiTrackPlayer::set_playing(bool playing) { transport_->playing.store(playing, std::memory_order_release); }

void MultiTrackPlayer::seek(double seconds) {
  const double target = seconds * static_cast<double>(device_rate());
  std::uint64_t frame = 0;
  // The limit is 2 to the 64th: converting a double that large to a 64-bit integer is undefined,
  // so it is caught before the cast and then clamped to the end. At 48000 Hz, 1.5 seconds becomes
  // frame 72000.
  if (target >= 18446744073709551616.0) {
    frame = std::numeric_limits<std::uint64_t>::max();
  } else if (target > 0.0) {  // NaN and negative stay 0
    frame = static_cast<std::uint64_t>(target);
  }
  transport_->position.store(std::min(frame, total_frames_), std::memory_order_release);
}

void MultiTrackPlayer::set_muted(std::size_t index, bool muted) {
  if (index < tracks_->size()) (*tracks_)[index].muted.store(muted);
}

void MultiTrackPlayer::set_soloed(std::size_t index, bool soloed) {
  if (index < tracks_->size()) (*tracks_)[index].soloed.store(soloed);
}

void MultiTrackPlayer::set_volume(std::size_t index, float volume) {
  if (index < tracks_->size()) (*tracks_)[index].volume.store(std::clamp(volume, 0.0f, 2.0f));
}

void MultiTrackPlayer::set_master_volume(float volume) {
  transport_->master_volume.store(std::clamp(volume, 0.0f, 1.0f));
}

// Each atomic is loaded on its own while the mixer may be running, so the values can come from
// neighbouring periods. The divisions rely on creation having refused a rate of 0.
PlayerStatus MultiTrackPlayer::status() const {
  PlayerStatus status;
  status.playing = transport_->playing.load();
  const double rate = device_rate();
  status.current_time = static_cast<double>(transport_->position.load()) / rate;
  status.duration = static_cast<double>(total_frames_) / rate;
  status.peaks.reserve(tracks_->size());
  for (const Track& track : *tracks_) status.peaks.emplace_back(track.peak_l.load(), track.peak_r.load());
  return status;
}

}  // namespace velmora::app::audio
