/*
 * Turns float samples into WAV bytes by three routes: built whole in memory, made in pieces of
 * which the first carries the header, or streamed through a writer that leaves room for the header
 * and fills it in at the end. Each route takes its sizes from wav_layout, which must succeed
 * before write_header runs, and converts through pack_samples. Dither, where asked for, goes onto
 * a copy of the samples, block by block, just before packing.
 */
#include "velmora/dozozuva/encode/wav_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "dither_blocks.h"
#include "encode/pcm_pack.h"
#include "encode/wav_stream.h"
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

// Fills layout.header_bytes bytes at h, 44 or 68, which the caller must provide. The layout has to
// come from wav_layout for the same channels, rate and depth, because its checks keep the
// narrowing casts here from losing bits.
void write_header(std::uint8_t* h, const WavLayout& layout, std::uint16_t channels, std::uint32_t sample_rate,
                  WavDepth depth) {
  const unsigned bits = bits_of(depth);
  const std::uint16_t block_align = static_cast<std::uint16_t>(channels * (bits / 8));
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, layout.riff_size);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  // The data header follows the format chunk: 20 + 16 puts it at 36 and ends the header at 44, 20
  // + 40 puts it at 60 and ends it at 68.
  put_u32(h + 16, layout.extensible ? 40 : 16);
  put_u16(h + 20, layout.extensible ? 0xFFFE : 1);
  put_u16(h + 22, channels);
  put_u32(h + 24, sample_rate);
  // Cannot wrap in 32 bits, since wav_layout refuses larger byte rates. Stereo 24-bit at 48000 Hz
  // has 6-byte blocks and gives 288000.
  put_u32(h + 28, sample_rate * block_align);
  put_u16(h + 32, block_align);
  put_u16(h + 34, static_cast<std::uint16_t>(bits));
  std::uint8_t* data_header = h + 36;
  if (layout.extensible) {
    put_u16(h + 36, 22);
    put_u16(h + 38, static_cast<std::uint16_t>(bits));
    // One low bit is set per channel, so 6 channels give 0x3F; from 18 channels on the mask stays
    // at 18 bits.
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
  // Zero channels must be turned away first, because the size test below divides by the block
  // size.
  if (channels == 0) return common::fail(encode_error(kStage, "cannot write a buffer with no channels"));
  const unsigned bits = bits_of(depth);
  WavLayout layout;
  // Only 16-bit mono and stereo take the short header. The constructor of WavStreamWriter repeats
  // this rule, and the two must change together.
  layout.extensible = !(bits == 16 && channels <= 2);
  layout.header_bytes = layout.extensible ? 68 : 44;
  const std::uint64_t block_align = static_cast<std::uint64_t>(channels) * (bits / 8);
  const std::uint64_t byte_rate = block_align * sample_rate;
  const std::uint64_t data = frames * block_align;
  if (block_align > 0xFFFF || byte_rate > 0xFFFFFFFFULL)
    return common::fail(encode_error(
        kStage, fmt::format("{} channels at {} Hz do not fit the WAV format fields", channels, sample_rate)));
  // The RIFF size leaves out the first 8 bytes of the file, so behind a 44-byte header the data
  // may take at most 4294967259 bytes.
  if (frames > (UINT64_MAX / block_align) || data + layout.header_bytes - 8 > 0xFFFFFFFFULL)
    return common::fail(encode_error(
        kStage, fmt::format("{} frames of {} bytes exceed the 4 GiB size limit of a WAV file", frames, block_align)));
  layout.data_bytes = static_cast<std::uint32_t>(data);
  layout.riff_size = static_cast<std::uint32_t>(data + layout.header_bytes - 8);
  return layout;
}

// The noise moves on from block to block, so blocks must be taken in order, and a later call with
// the same DitherBlocks carries the sequence on. The stack buffer leaves the input untouched.
void pack_dithered(WavDepth depth, const float* in, std::size_t count, std::uint8_t* out, DitherBlocks* noise) {
  if (noise == nullptr) {
    pack_samples(depth, in, count, out);
    return;
  }
  const std::size_t bytes = bits_of(depth) / 8;
  alignas(64) float dithered[DitherBlocks::kBlockSamples];
  for (std::size_t b = 0; b < count; b += DitherBlocks::kBlockSamples) {
    const std::size_t m = std::min(DitherBlocks::kBlockSamples, count - b);
    noise->apply(in + b, dithered, m);
    pack_samples(depth, dithered, m, out + bytes * b);
  }
}

// This noise is read by position and not changed, so each call starts again at its first sample.
void pack_dithered(WavDepth depth, const float* in, std::size_t count, std::uint8_t* out, const SeedDither& noise) {
  const std::size_t bytes = bits_of(depth) / 8;
  alignas(64) float dithered[DitherBlocks::kBlockSamples];
  for (std::size_t b = 0; b < count; b += DitherBlocks::kBlockSamples) {
    const std::size_t m = std::min(DitherBlocks::kBlockSamples, count - b);
    add_dither_offsets(in + b, dithered, noise.first() + b, noise.second() + b, m);
    pack_samples(depth, dithered, m, out + bytes * b);
  }
}

// The header size is fixed before the length is known, because the first samples must already sit
// behind the right amount of room. It has to equal what wav_layout chooses in finish.
WavStreamWriter::WavStreamWriter(WavDepth depth, std::uint16_t channels, std::uint32_t sample_rate)
    : depth_(depth),
      channels_(channels),
      sample_rate_(sample_rate),
      header_bytes_(bits_of(depth) == 16 && channels <= 2 ? 44 : 68),
      sample_bytes_(bits_of(depth) / 8) {}

common::Result<void> WavStreamWriter::write(FileSink& file, std::span<const std::uint8_t> bytes,
                                            std::uint64_t samples) {
  if (!started_) {
    started_ = true;
    const std::uint8_t room[68] = {};
    if (auto r = file.write_all(std::span<const std::uint8_t>(room, header_bytes_)); !r) return r;
  }
  // Counting goes on past the size limit, so that finish hands the full length to wav_layout and
  // gets its error; until then these calls report success.
  samples_ += samples;
  if (fits_ && samples_ * sample_bytes_ + header_bytes_ - 8 > 0xFFFFFFFFULL) fits_ = false;
  if (!fits_) return {};
  return file.write_all(bytes);
}

common::Result<void> WavStreamWriter::finish(FileSink& file) {
  // Rounding down drops a partial frame: 7 samples in 2 channels make 3 frames. Zero channels give
  // no frames and are refused by wav_layout.
  const std::uint64_t frames = channels_ == 0 ? 0 : samples_ / channels_;
  auto layout = wav_layout(frames, channels_, sample_rate_, depth_);
  if (!layout) return common::fail(std::move(layout.error()));
  if (!started_) {  // nothing was written: the header is the file
    std::uint8_t header[68];
    write_header(header, *layout, channels_, sample_rate_, depth_);
    return file.write_all(std::span<const std::uint8_t>(header, layout->header_bytes));
  }
  // In that example 6 differs from 7, so the file is cut back to the header and 6 samples;
  // otherwise data would run on past the size the header states.
  if (frames * channels_ != samples_) {
    if (auto r = file.truncate(layout->header_bytes + layout->data_bytes); !r) return r;
  }
  std::uint8_t header[68];
  write_header(header, *layout, channels_, sample_rate_, depth_);
  return file.write_at(0, std::span<const std::uint8_t>(header, layout->header_bytes));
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
  write_header(file.get(), *layout, channels, buffer.sample_rate, depth_);
  const float* in = buffer.samples.data();
  const std::size_t count = static_cast<std::size_t>(frames) * channels;
  std::uint8_t* out = file.get() + layout->header_bytes;
  // Sample i lands at bytes * i whichever range it falls in, so the ranges need no order between
  // them. The 24-bit kernel stores sixteen bytes at once but stops early enough to stay inside its
  // own range.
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
  // Rounds up, so 65537 samples make 2 pieces. An empty signal still gets one, since piece 0
  // carries the header.
  const std::size_t pieces = std::max<std::size_t>(1, (count + kPieceSamples - 1) / kPieceSamples);
  const bool dithers = dither_bits >= 1 && dither_bits <= 31;
  // Piece k holds samples from k * kPieceSamples on; the first piece carries
  // the header before its samples.
  auto make = [&](std::size_t k, std::vector<std::uint8_t>& piece) {
    const std::size_t first = k * kPieceSamples;
    const std::size_t n = std::min(kPieceSamples, count - first);
    const std::size_t head = k == 0 ? header : 0;
    piece.resize(head + n * bytes);
    if (k == 0) write_header(piece.data(), *layout, channels, buffer.sample_rate, depth_);
    std::uint8_t* out = piece.data() + head;
    if (!dithers) {
      pack_samples(depth_, in + first, n, out);
      return;
    }
    // Each piece builds its own noise and moves it to its first sample, 131072 for piece 2, so the
    // bytes do not depend on the order in which pieces are made.
    DitherBlocks dither(dither_bits, 0);
    dither.skip(first);
    pack_dithered(depth_, in + first, n, out, &dither);
  };
  auto consume = [&](std::size_t, const std::vector<std::uint8_t>& piece) {
    return sink.write_all(std::span<const std::uint8_t>(piece.data(), piece.size()));
  };
  return ordered_pieces<std::vector<std::uint8_t>, common::Result<void>>(pieces, make, consume);
}

}  // namespace velmora::dozozuva::encode
