#include "velmora/dozozuva/encode/wav_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "huge_pages.h"
#include "parallel.h"
#include "velmora/dozozuva/engine_error.h"

namespace velmora::dozozuva::encode {

namespace {

constexpr std::string_view kStage = "dawn";
constexpr std::uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

unsigned bits_of(WavDepth depth) {
  switch (depth) {
    case WavDepth::Bits16: return 16;
    case WavDepth::Bits24: return 24;
    case WavDepth::Bits32: return 32;
  }
  return 16;
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Rounds to the nearest integer step (halves away from zero) after the
// clamp; NaN becomes 0. Rounding, not truncation: truncating a dithered
// signal toward zero leaves a dead zone two steps wide around zero.
inline std::int32_t quantise(float x, double scale) {
  const double v = static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * scale;
  const double r = v + std::copysign(0.5, v);
  return r == r ? static_cast<std::int32_t>(r) : 0;
}

}  // namespace

common::Result<WavLayout> wav_layout(std::uint64_t frames, std::uint16_t channels, std::uint32_t sample_rate,
                                     WavDepth depth) {
  if (channels == 0) return common::fail(encode_error(kStage, "cannot write a buffer with no channels"));
  const unsigned bits = bits_of(depth);
  WavLayout layout;
  layout.extensible = !(bits == 16 && channels <= 2);
  layout.header_bytes = layout.extensible ? 68 : 44;
  const std::uint64_t block_align = static_cast<std::uint64_t>(channels) * (bits / 8);
  const std::uint64_t byte_rate = block_align * sample_rate;
  const std::uint64_t data = frames * block_align;
  if (block_align > 0xFFFF || byte_rate > 0xFFFFFFFFULL)
    return common::fail(encode_error(kStage, fmt::format("{} channels at {} Hz do not fit the WAV format fields",
                                                         channels, sample_rate)));
  if (frames > (UINT64_MAX / block_align) || data + layout.header_bytes - 8 > 0xFFFFFFFFULL)
    return common::fail(encode_error(
        kStage, fmt::format("{} frames of {} bytes exceed the 4 GiB size limit of a WAV file", frames, block_align)));
  layout.data_bytes = static_cast<std::uint32_t>(data);
  layout.riff_size = static_cast<std::uint32_t>(data + layout.header_bytes - 8);
  return layout;
}

common::Result<void> WavEncoder::encode(const SampleBuffer& buffer, ByteSink& sink) const {
  const std::uint16_t channels = buffer.channels;
  const std::uint64_t frames = channels == 0 ? 0 : buffer.samples.size() / channels;
  auto layout = wav_layout(frames, channels, buffer.sample_rate, depth_);
  if (!layout) return common::fail(std::move(layout.error()));
  const unsigned bits = bits_of(depth_);
  const unsigned bytes = bits / 8;
  const std::uint16_t block_align = static_cast<std::uint16_t>(channels * bytes);

  const std::size_t file_size = layout->header_bytes + layout->data_bytes;
  // Every byte is written below: no zero fill.
  std::unique_ptr<std::uint8_t[]> file(new std::uint8_t[file_size]);
  advise_huge_pages(file.get(), file_size);
  std::uint8_t* h = file.get();
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, layout->riff_size);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, layout->extensible ? 40 : 16);
  put_u16(h + 20, layout->extensible ? 0xFFFE : 1);
  put_u16(h + 22, channels);
  put_u32(h + 24, buffer.sample_rate);
  put_u32(h + 28, buffer.sample_rate * block_align);
  put_u16(h + 32, block_align);
  put_u16(h + 34, static_cast<std::uint16_t>(bits));
  std::uint8_t* data_header = h + 36;
  if (layout->extensible) {
    put_u16(h + 36, 22);
    put_u16(h + 38, static_cast<std::uint16_t>(bits));
    const unsigned mask_bits = std::min<unsigned>(channels, 18);
    put_u32(h + 40, static_cast<std::uint32_t>((1ULL << mask_bits) - 1));
    std::memcpy(h + 44, kPcmGuid, 16);
    data_header = h + 60;
  }
  std::memcpy(data_header, "data", 4);
  put_u32(data_header + 4, layout->data_bytes);

  const float* in = buffer.samples.data();
  const std::size_t count = static_cast<std::size_t>(frames) * channels;
  std::uint8_t* out = file.get() + layout->header_bytes;
  parallel_ranges(count, 64, [&](std::size_t begin, std::size_t end) {
    switch (depth_) {
      case WavDepth::Bits16:
        for (std::size_t i = begin; i < end; ++i) {
          const std::int32_t v = std::clamp(quantise(in[i], 32767.0), -32768, 32767);
          out[2 * i] = static_cast<std::uint8_t>(v);
          out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        break;
      case WavDepth::Bits24:
        for (std::size_t i = begin; i < end; ++i) {
          const std::int32_t v = quantise(in[i], 8388607.0);
          out[3 * i] = static_cast<std::uint8_t>(v);
          out[3 * i + 1] = static_cast<std::uint8_t>(v >> 8);
          out[3 * i + 2] = static_cast<std::uint8_t>(v >> 16);
        }
        break;
      case WavDepth::Bits32:
        for (std::size_t i = begin; i < end; ++i) {
          const float x = in[i];
          std::int32_t v = 0;
          if (!std::isnan(x)) {
            const double d = static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * 2147483648.0;
            v = d >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(d);  // truncation toward zero
          }
          put_u32(out + 4 * i, static_cast<std::uint32_t>(v));
        }
        break;
    }
  });
  return sink.write_all(std::span<const std::uint8_t>(file.get(), file_size));
}

}  // namespace velmora::dozozuva::encode
