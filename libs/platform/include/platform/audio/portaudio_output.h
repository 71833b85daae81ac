#pragma once
// The PortAudio host (ALSA; PulseAudio or PipeWire through ALSA's default
// device). PortAudio is initialised once per process, on first use.
//
// Configuration ranges: PortAudio names no ranges, so they are probed with
// Pa_IsFormatSupported over 1, 2 and the device's most channels, the formats
// F32, I16 and I32, and the default rate plus the common rates; each
// (channels, format) pair that plays at some rate becomes one range from its
// lowest to its highest such rate. The default configuration is the device's
// default rate with 2 channels (1 when the device has only one) in the first
// of F32, I16, I32 that plays.
//
// PortAudio has no error callback: the stream counts output underflows, and
// take_errors() reports them and a stream that stopped by itself.

#include <memory>

#include "platform/audio/output_device.h"

namespace platform::audio {

std::shared_ptr<OutputHost> make_portaudio_host();

}  // namespace platform::audio
