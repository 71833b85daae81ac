#include "audio/wav_track.h"

namespace velmora::app::audio {

std::optional<common::Result<DecodedTrack>> load_wav_track(const std::string&) { return std::nullopt; }

std::optional<std::uint64_t> estimate_wav_bytes(const std::string&) { return std::nullopt; }

}  // namespace velmora::app::audio
