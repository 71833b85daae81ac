#pragma once
// The WAV road of the track loader.

#include <cstdint>
#include <optional>
#include <string>

#include "audio/track.h"
#include "common/result.h"

namespace velmora::app::audio {

// The file read by our WAV reader, samples as present in the file (a cut
// short or streamed file gives what it holds). nullopt when the reader
// refuses the file: the caller hands it to the general decoder. An error only
// for a WAV header that declares zero channels.
std::optional<common::Result<DecodedTrack>> load_wav_track(const std::string& path);

// Bytes of float samples the WAV reader will deliver; nullopt when it refuses the file.
std::optional<std::uint64_t> estimate_wav_bytes(const std::string& path);

}  // namespace velmora::app::audio
