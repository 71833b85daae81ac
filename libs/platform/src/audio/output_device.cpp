/*
 * Holds the name and size of each sample format and picks the output host from a setting. The
 * environment variable is only a source for that setting, so output_host_from_setting makes the
 * whole choice and reports unknown values as an error.
 */
#include "platform/audio/output_device.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/audio/null_output.h"
#include "platform/audio/portaudio_output.h"

namespace platform::audio {

std::string_view to_string(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  // Reached only for a value that is no enumerator; sample_bytes falls back to the matching 4
  // bytes.
  return "F32";
}

// Size of one sample of one channel: a stereo I16 frame takes 2 * 2 = 4 bytes.
std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  return 4;
}

common::Result<std::shared_ptr<OutputHost>> output_host_from_setting(std::optional<std::string_view> setting) {
  // An unset and an empty setting both mean PortAudio. Names match exactly, so "Null" is refused.
  if (!setting || setting->empty() || *setting == "portaudio") return make_portaudio_host();
  if (*setting == "null") return make_null_host();
  if (*setting == "none") return make_deviceless_host();
  return common::fail(fmt::format("Unknown audio output: {} (expected \"portaudio\", \"null\" or \"none\")", *setting));
}

common::Result<std::shared_ptr<OutputHost>> output_host_from_environment() {
  const char* value = std::getenv("VELMORA_AUDIO_OUTPUT");
  // A null pointer must not reach string_view, whose constructor reads up to the terminator.
  return output_host_from_setting(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace platform::audio
