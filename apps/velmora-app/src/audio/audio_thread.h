#pragma once
// The output thread "tessel-audio": builds and starts the stream on the
// device and at the configuration the player chose, then keeps it alive
// until the player stops it.

#include <cstdint>
#include <memory>

#include "audio/multi_track_player.h"
#include "audio/transport.h"
#include "platform/audio/output_device.h"

namespace velmora::app::audio {

inline constexpr auto kStopPollInterval = std::chrono::milliseconds(100);

struct AudioThreadArgs {
  // The device the player opened and the configuration it chose for it; the
  // thread asks for neither again, so the stream runs at what the player reports.
  std::shared_ptr<platform::audio::OutputDevice> device;
  platform::audio::OutputConfig config;
  std::shared_ptr<TrackList> tracks;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<StopSignal> stop;
  std::uint64_t total_frames = 0;
};

// The thread's body. Failures are logged (ERROR "Failed to build audio
// stream: {}", "Failed to start audio stream: {}") and end the thread; the
// player stays usable but silent. While running, errors of the stream are
// logged as "Audio stream error: {}" at least every 100 ms.
void run_audio_thread(AudioThreadArgs args);

}  // namespace velmora::app::audio
