#pragma once
// The load job: decodes every file into memory, one loader thread per file,
// and starts a player on the default output device.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/multi_track_player.h"
#include "common/result.h"
#include "platform/audio/output_device.h"

namespace velmora::app::audio {

struct LoadOptions {
  std::shared_ptr<platform::audio::OutputHost> host;
  // Memory free for the tracks, in bytes; nullopt: unknown (no check). The
  // default reads MemAvailable.
  std::function<std::optional<std::uint64_t>()> available_memory;
};

// Blocking. Fails with "No tracks to load"; "Not enough memory to load tracks
// ({} MiB needed, {} MiB available)" before anything is decoded, when the
// files' samples would not fit; the first failing file's text in path order
// (every file is loaded to its end first); then the texts of
// MultiTrackPlayer::create. Nothing of a failed load stays: no samples, no thread.
common::Result<std::unique_ptr<MultiTrackPlayer>> start_player(const std::vector<std::string>& paths,
                                                               const LoadOptions& options);

}  // namespace velmora::app::audio
