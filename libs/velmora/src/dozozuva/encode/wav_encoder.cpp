#include "velmora/dozozuva/encode/wav_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "dither_blocks.h"
#include "encode/pcm_pack.h"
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
    case WavDepth::Bits16:
      return 16;
    case WavDepth::Bits24:
      return 24;
    case WavDepth::Bits32:
      return 32;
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

void write_header(std::uint8_t* h, const WavLayout& layout, const SampleBuffer& buffer, WavDepth depth) {
  const std::uint16_t channels = buffer.channels;
  const unsigned bits = bits_of(depth);
  const std::uint16_t block_align = static_cast<std::uint16_t>(channels * (bits / 8));
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, layout.riff_size);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, layout.extensible ? 40 : 16);
  put_u16(h + 20, layout.extensible ? 0xFFFE : 1);
  put_u16(h + 22, channels);
  put_u32(h + 24, buffer.sample_rate);
  put_u32(h + 28, buffer.sample_rate * block_align);
  put_u16(h + 32, block_align);
  put_u16(h + 34, static_cast<std::uint16_t>(bits));
  std::uint8_t* data_header = h + 36;
  if (layout.extensible) {
    put_u16(h + 36, 22);
    put_u16(h + 38, static_cast<std::uint16_t>(bits));
    const unsigned mask_bits = std::min<unsigned>(channels, 18);
    put_u32(h + 40, static_cast<std::uint32_t>((1ULL << mask_bits) - 1));
    std::memcpy(h + 44, kPcmGuid, 16);
    data_header = h + 60;
  }
  std::memcpy(data_header, "data", 4);
  put_u32(data_header + 4, layout.data_bytes);
}

// Samples per piece of a file written in pieces: 64 Ki samples make at most 256 KiB
// of file, which stay in the processor's cache until the write copies them.
constexpr std::size_t kPieceSamples = std::size_t{1} << 16;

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
    return common::fail(encode_error(
        kStage, fmt::format("{} channels at {} Hz do not fit the WAV format fields", channels, sample_rate)));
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
  const std::size_t bytes = bits_of(depth_) / 8;
  const std::size_t file_size = layout->header_bytes + layout->data_bytes;
  // Every byte is written below: no zero fill.
  std::unique_ptr<std::uint8_t[]> file(new std::uint8_t[file_size]);
  advise_huge_pages(file.get(), file_size);
  write_header(file.get(), *layout, buffer, depth_);
  const float* in = buffer.samples.data();
  const std::size_t count = static_cast<std::size_t>(frames) * channels;
  std::uint8_t* out = file.get() + layout->header_bytes;
  parallel_ranges(count, 64, [&](std::size_t begin, std::size_t end) {
    pack_samples(depth_, in + begin, end - begin, out + bytes * begin);
  });
  return sink.write_all(std::span<const std::uint8_t>(file.get(), file_size));
}

common::Result<void> WavEncoder::encode_in_pieces(const SampleBuffer& buffer, ByteSink& sink,
                                                  std::uint8_t dither_bits) const {
  const std::uint16_t channels = buffer.channels;
  const std::uint64_t frames = channels == 0 ? 0 : buffer.samples.size() / channels;
  auto layout = wav_layout(frames, channels, buffer.sample_rate, depth_);
  if (!layout) return common::fail(std::move(layout.error()));
  const std::size_t bytes = bits_of(depth_) / 8;
  const std::size_t count = static_cast<std::size_t>(frames) * channels;
  const float* in = buffer.samples.data();

  const std::size_t header = layout->header_bytes;
  const std::size_t pieces = std::max<std::size_t>(1, (count + kPieceSamples - 1) / kPieceSamples);
  const bool dithers = dither_bits >= 1 && dither_bits <= 31;
  // Piece k holds samples from k * kPieceSamples on; the first piece carries
  // the header before its samples.
  auto make = [&](std::size_t k, std::vector<std::uint8_t>& piece) {
    const std::size_t first = k * kPieceSamples;
    const std::size_t n = std::min(kPieceSamples, count - first);
    const std::size_t head = k == 0 ? header : 0;
    piece.resize(head + n * bytes);
    if (k == 0) write_header(piece.data(), *layout, buffer, depth_);
    std::uint8_t* out = piece.data() + head;
    if (!dithers) {
      pack_samples(depth_, in + first, n, out);
      return;
    }
    DitherBlocks dither(dither_bits, 0);
    dither.skip(first);
    alignas(64) float dithered[DitherBlocks::kBlockSamples];
    for (std::size_t b = 0; b < n; b += DitherBlocks::kBlockSamples) {
      const std::size_t m = std::min(DitherBlocks::kBlockSamples, n - b);
      dither.apply(in + first + b, dithered, m);
      pack_samples(depth_, dithered, m, out + bytes * b);
    }
  };
  auto consume = [&](std::size_t, const std::vector<std::uint8_t>& piece) {
    return sink.write_all(std::span<const std::uint8_t>(piece.data(), piece.size()));
  };
  return ordered_pieces<std::vector<std::uint8_t>, common::Result<void>>(pieces, make, consume);
}

}  // namespace velmora::dozozuva::encode
