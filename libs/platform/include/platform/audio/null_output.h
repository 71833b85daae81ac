#pragma once
// The null host: one device, "Null output", 48 kHz stereo F32, whose stream
// renders period after period at real-time pace on a thread of its own and
// throws the samples away. For machines without sound and for driving the
// application headless (velmora-invoke).

#include <memory>

#include "platform/audio/output_device.h"

namespace platform::audio {

inline constexpr std::string_view kNullDeviceName = "Null output";
inline constexpr std::uint32_t kNullSampleRate = 48000;
inline constexpr std::uint32_t kNullPeriodFrames = 1024;

std::shared_ptr<OutputHost> make_null_host();

// A host with no output device at all, as on a machine without sound
// hardware or sound server: default_output_device() answers nullptr.
std::shared_ptr<OutputHost> make_deviceless_host();

}  // namespace platform::audio
