#pragma once
// The output side of a player: choosing the device's configuration and
// building the stream whose render callback runs the mixer.

#include <cstdint>
#include <memory>

#include "audio/transport.h"
#include "common/result.h"
#include "platform/audio/output_device.h"

namespace velmora::app::audio {

// The configuration to play with:
// 1. the first stereo range covering the device's default rate, F32 before
//    I16 before I32 before the rest (the device's order among equals), at that rate;
// 2. else the first stereo range in that order, at its highest rate;
// 3. else the device's default configuration.
// Errors: "Failed to get default output config: {}", "Failed to query output
// configs: {}", "No supported output configurations found".
common::Result<platform::audio::OutputConfig> choose_output_config(platform::audio::OutputDevice& device);

// A stream of `config` whose callback mixes `tracks` into the device's format.
// Errors: "Unsupported output format: {}" (anything but I16, I32, F32) and
// "Failed to build stream: {}" with the device layer's text.
common::Result<std::unique_ptr<platform::audio::OutputStream>> build_output_stream(
    platform::audio::OutputDevice& device, const platform::audio::OutputConfig& config,
    std::shared_ptr<TrackList> tracks, std::shared_ptr<Transport> transport, std::uint64_t total_frames);

}  // namespace velmora::app::audio
