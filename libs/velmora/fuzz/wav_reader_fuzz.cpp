// libFuzzer entry over the WAV reader: any bytes must read or fail cleanly in
// both modes, and what a read delivers must follow from the header.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velmora/audio/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::audio;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto info = probe_wav(bytes);
  auto strict = read_wav(bytes, WavReadMode::Strict);
  auto lenient = read_wav(bytes, WavReadMode::Lenient);
  if (!info) {
    // A refused header is refused by every entry point, with the same text.
    if (strict || lenient) std::abort();
    if (strict.error().message != info.error().message) std::abort();
    return 0;
  }
  const WavLayout& layout = info->layout;
  if (layout.channels == 0 || layout.bytes_per_sample == 0) std::abort();
  if (info->data_offset + info->present_bytes > size) std::abort();
  const std::uint64_t whole = info->present_bytes / layout.bytes_per_sample;
  const std::uint64_t frames = (whole + layout.channels - 1) / layout.channels;
  if (lenient) {
    // Only what the file holds, the last frame completed: never more.
    if (lenient->samples.size() != frames * layout.channels) std::abort();
    if (layout.format == SampleFormat::Int) {
      for (float s : lenient->samples)
        if (!(s >= -1.0f && s <= 1.0f)) std::abort();
    }
  } else if (samples_convertible(layout)) {
    std::abort();
  }
  if (strict) {
    if (strict->samples.size() % layout.channels != 0) std::abort();
    if (strict->samples.size() > whole) std::abort();
  }
  return 0;
}
