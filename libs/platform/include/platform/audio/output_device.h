#pragma once
// The audio output device layer: the system's default output device, its
// output configurations, and an output stream that pulls samples from a
// renderer on the system's audio thread.
//
//   auto host = platform::audio::output_host_from_environment();  // PortAudio or the null host
//   auto device = (*host)->default_output_device();              // nullptr: no device
//   auto stream = device->build_output_stream(config, renderer); // not yet sounding
//   stream.value()->start();                                     // renderer->render(...) from now on
//   stream->reset();                                             // output stops; the renderer is released
//
// Three hosts implement it: PortAudio (ALSA, and PulseAudio or PipeWire
// through ALSA's default device), a null host that renders at real-time pace
// into nothing (VELMORA_AUDIO_OUTPUT=null), and a fake host whose stream the
// tests pull by hand (fake_output.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace platform::audio {

// Sample formats by their display names ("I16", "F32", ...).
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view to_string(SampleFormat format);
// Bytes of one sample.
std::size_t sample_bytes(SampleFormat format);

// Frames per period the device accepts; both 0 when the device does not say.
struct BufferSizeRange {
  std::uint32_t min_frames = 0;
  std::uint32_t max_frames = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

struct OutputConfig {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;  // Hz
  SampleFormat sample_format = SampleFormat::F32;
  BufferSizeRange buffer_size;
  bool operator==(const OutputConfig&) const = default;
};

// One supported configuration range: a channel count and a format over a span of rates.
struct OutputConfigRange {
  std::uint16_t channels = 2;
  std::uint32_t min_sample_rate = 0;  // Hz
  std::uint32_t max_sample_rate = 0;  // Hz
  SampleFormat sample_format = SampleFormat::F32;
  BufferSizeRange buffer_size;

  // This range at one rate.
  OutputConfig at(std::uint32_t sample_rate) const {
    return OutputConfig{channels, sample_rate, sample_format, buffer_size};
  }
  bool operator==(const OutputConfigRange&) const = default;
};

// Fills the device's buffers. `render` runs on the system's audio thread and
// must meet every deadline: no allocation, lock, logging, I/O or throwing.
class Renderer {
 public:
  virtual ~Renderer() = default;
  // Writes `frames` whole frames of interleaved samples in the stream's
  // format and channel count to `out`, every byte of them.
  virtual void render(void* out, std::size_t frames) noexcept = 0;
};

// A built stream. Releasing it stops its output and releases its renderer
// (after the last render call has returned).
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Starts pulling the renderer; the error carries the device layer's text.
  virtual common::Result<void> start() = 0;
  // Errors of the running stream since the last call (underflows, a stream
  // that stopped by itself), oldest first; called by the stream's owner.
  virtual std::vector<std::string> take_errors() = 0;
};

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  // The device's name; empty when it cannot be read.
  virtual std::string name() const = 0;
  virtual common::Result<OutputConfig> default_output_config() = 0;
  virtual common::Result<std::vector<OutputConfigRange>> supported_output_configs() = 0;
  // A stream of the configuration's channels, rate and format at the device's
  // default buffer size, pulling `renderer`.
  virtual common::Result<std::unique_ptr<OutputStream>> build_output_stream(const OutputConfig& config,
                                                                            std::shared_ptr<Renderer> renderer) = 0;
};

class OutputHost {
 public:
  virtual ~OutputHost() = default;
  // The system's default output device; nullptr when there is none.
  virtual std::shared_ptr<OutputDevice> default_output_device() = 0;
};

// The host chosen by the VELMORA_AUDIO_OUTPUT setting:
//   unset, empty or "portaudio"  PortAudio (the system's default output)
//   "null"                       "Null output": 48 kHz stereo F32, rendered at real-time pace into nothing
//   "none"                       no output device at all (a machine without sound)
// Any other value fails with
// "Unknown audio output: {value} (expected \"portaudio\", \"null\" or \"none\")".
common::Result<std::shared_ptr<OutputHost>> output_host_from_setting(std::optional<std::string_view> setting);
common::Result<std::shared_ptr<OutputHost>> output_host_from_environment();

}  // namespace platform::audio
