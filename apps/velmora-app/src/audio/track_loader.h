#pragma once
// Loading one file into memory for the player: WAV through our WAV reader,
// everything else (and every WAV file the reader refuses) through the
// conversion engine's FFmpeg decoder.
//
// Blocking file work: call these on the blocking pool or a loader thread.

#include <cstdint>
#include <optional>
#include <string>

#include "audio/track.h"
#include "common/result.h"

namespace velmora::app::audio {

// Decodes the whole file. Errors: "Cannot open '{path}': {system text}",
// "Probe failed for '{path}': {text}", "No audio track in '{path}'",
// "Decoder failed: {text}", and for a file that declares no channels or a
// rate of 0 Hz "Cannot play '{path}': it declares zero channels" /
// "Cannot play '{path}': it declares a sample rate of 0 Hz".
common::Result<DecodedTrack> load_track(const std::string& path);

// The bytes load_track will hold for the file's samples, read from its header
// or its container's stated length; 0 when that can't be told.
std::uint64_t estimate_track_bytes(const std::string& path);

// What /proc/meminfo calls MemAvailable, in bytes; nullopt when unreadable.
std::optional<std::uint64_t> memory_available();

}  // namespace velmora::app::audio
