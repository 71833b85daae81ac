#pragma once
// The player: one loaded set of decoded tracks, their play state and the
// output thread "tessel-audio" that owns the output stream.
//
// The commands change the tracks' controls and the transport through the
// methods below; each is a few atomic stores that the mixer picks up at its
// next period. Destroying a player stops and joins the output thread; when
// the destructor returns, nothing of it sounds any more.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/track.h"
#include "audio/transport.h"
#include "common/result.h"
#include "platform/audio/output_device.h"

namespace velmora::app::audio {

// Tells the output thread to end, and wakes it from its wait at once.
class StopSignal {
 public:
  void raise();
  bool raised() const;
  // Waits up to `timeout`; true once raised.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool raised_ = false;
};

// The length of the longest track in frames at `device_rate`: a track at
// another rate counts ceil(device_rate × frames / its rate) frames.
std::uint64_t output_frames(const std::vector<DecodedTrack>& tracks, std::uint32_t device_rate);

struct PlayerStatus {
  bool playing = false;
  double current_time = 0.0;                   // seconds
  double duration = 0.0;                       // seconds
  std::vector<std::pair<float, float>> peaks;  // per track: left, right
};

class MultiTrackPlayer {
 public:
  // Takes the decoded tracks, asks `host` once for its default output device,
  // chooses that device's output configuration and starts the output thread,
  // which builds the stream on that device at that configuration: the rate
  // and format the player reports are the ones its stream runs at, even when
  // the default device changes meanwhile. The player starts paused at
  // position 0. Errors: "Cannot play a track without channels or without a
  // sample rate", "No audio output device found", the texts of
  // choose_output_config, "The output device offers a sample rate of 0 Hz",
  // "Failed to spawn audio thread: {}".
  static common::Result<std::unique_ptr<MultiTrackPlayer>> create(std::vector<DecodedTrack> tracks,
                                                                  std::shared_ptr<platform::audio::OutputHost> host);
  ~MultiTrackPlayer();
  MultiTrackPlayer(const MultiTrackPlayer&) = delete;
  MultiTrackPlayer& operator=(const MultiTrackPlayer&) = delete;

  const TrackList& tracks() const { return *tracks_; }
  std::uint64_t total_frames() const { return total_frames_; }
  std::uint32_t source_rate() const { return source_rate_; }
  // The configuration the output stream is built with, chosen once at creation.
  const platform::audio::OutputConfig& output_config() const { return output_config_; }
  std::uint32_t device_rate() const { return output_config_.sample_rate; }
  std::uint64_t position() const { return transport_->position.load(); }
  bool playing() const { return transport_->playing.load(); }
  float master_volume() const { return transport_->master_volume.load(); }

  void set_playing(bool playing);
  // Moves to `seconds` × device rate frames (truncated; negative and NaN give
  // 0), at most to the end. Playing or paused stays as it is.
  void seek(double seconds);
  // An index beyond the tracks changes nothing.
  void set_muted(std::size_t index, bool muted);
  void set_soloed(std::size_t index, bool soloed);
  // Clamped to 0.0..2.0.
  void set_volume(std::size_t index, float volume);
  // Clamped to 0.0..1.0.
  void set_master_volume(float volume);

  PlayerStatus status() const;

 private:
  MultiTrackPlayer() = default;

  std::shared_ptr<TrackList> tracks_;
  std::shared_ptr<Transport> transport_ = std::make_shared<Transport>();
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::uint64_t total_frames_ = 0;
  std::thread audio_thread_;
  std::uint32_t source_rate_ = 0;
  platform::audio::OutputConfig output_config_;
};

}  // namespace velmora::app::audio
