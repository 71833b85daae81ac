/*
 * Resamples interleaved stereo PCM by splitting it into one buffer per channel, pushing fixed-size
 * blocks through an FFT converter and weaving the results together again. resample_blocks picks
 * the block lengths, and resample_stereo allocates its buffers from them once and reuses them for
 * every block. One converter serves the whole signal, so blocks must go through it in time order.
 * resample_stems runs the same conversion on one stem after another.
 */
#include <fmt/format.h>

#include <cmath>
#include <numeric>

#include "common/log.h"
#include "ovri/quib/music/tessel/engine/fft_block_converter.h"
#include "tools/stem_audio/stem_audio.h"

namespace velmora::app::tools::stem_audio {

namespace {
constexpr std::string_view kTarget = "velmora_lib::commands::tools";
constexpr std::size_t kMinBlock = 1024;
}  // namespace

ResampleBlocks resample_blocks(std::uint32_t from_rate, std::uint32_t to_rate) {
  // Must come before the divisions: with one rate at 0 the gcd is the other rate, which makes a
  // unit 0, and with both at 0 the gcd itself is 0.
  if (from_rate == 0 || to_rate == 0) return {};
  const std::uint32_t g = std::gcd(from_rate, to_rate);
  const std::size_t in_unit = from_rate / g;
  const std::size_t out_unit = to_rate / g;
  // Rounding up keeps both lengths whole multiples of the reduced ratio. For 48000 to 44100 the
  // gcd is 300 and the units are 160 and 147; 1024 / 160 = 6.4 becomes 7, giving 1120 and 1029.
  const auto k = static_cast<std::size_t>(std::ceil(static_cast<float>(kMinBlock) / static_cast<float>(in_unit)));
  return {k * in_unit, k * out_unit};
}

common::Result<std::vector<float>> resample_stereo(const std::vector<float>& samples, std::uint32_t from_rate,
                                                   std::uint32_t to_rate) {
  if (from_rate == to_rate) return samples;
  const ResampleBlocks blocks = resample_blocks(from_rate, to_rate);
  auto converter =
      ovri::quib::music::tessel::engine::FftBlockConverter::create(from_rate, to_rate, blocks.in, blocks.out, 2);
  if (!converter) {
    return common::fail(fmt::format("Resampler init {}→{}: {}", from_rate, to_rate, converter.error().message));
  }

  const std::size_t frames = samples.size() / 2;
  // The product is taken in 64 bits because frames * to_rate passes 32 bits after a few seconds of
  // audio. The value only sizes the reservation.
  const std::size_t out_frames = static_cast<std::size_t>(static_cast<std::uint64_t>(frames) * to_rate / from_rate);
  std::vector<float> left(blocks.in);
  std::vector<float> right(blocks.in);
  std::vector<float> out_left(blocks.out);
  std::vector<float> out_right(blocks.out);
  std::vector<float> out;
  out.reserve(out_frames * 2);
  // These pointers stay valid because the four buffers are never resized after this point.
  const float* in_ptrs[2] = {left.data(), right.data()};
  float* out_ptrs[2] = {out_left.data(), out_right.data()};
  auto append = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(out_left[i]);
      out.push_back(out_right[i]);
    }
  };

  std::size_t position = 0;
  for (; position + blocks.in <= frames; position += blocks.in) {
    for (std::size_t i = 0; i < blocks.in; ++i) {
      left[i] = samples[2 * (position + i)];
      right[i] = samples[2 * (position + i) + 1];
    }
    if (auto done = converter->process(in_ptrs, out_ptrs); !done) {
      return common::fail(fmt::format("Resampler process: {}", done.error().message));
    }
    append(blocks.out);
  }
  if (position < frames) {
    const std::size_t rem = frames - position;
    // The buffers still hold the previous full block, so without clearing them its samples would
    // sound after the end of the song.
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    for (std::size_t i = 0; i < rem; ++i) {
      left[i] = samples[2 * (position + i)];
      right[i] = samples[2 * (position + i) + 1];
    }
    if (auto done = converter->process(in_ptrs, out_ptrs); !done) {
      return common::fail(fmt::format("Resampler tail: {}", done.error().message));
    }
    // Only the share of the block that real input produced is kept. 48000 frames at 48000 Hz make
    // 42 full blocks (43218 frames out) and leave 960, which give 882: 44100 in total.
    append(static_cast<std::size_t>(static_cast<std::uint64_t>(rem) * to_rate / from_rate));
  }
  common::log::info(kTarget, "resampled stereo PCM",
                    {common::log::field("from_sr", from_rate), common::log::field("to_sr", to_rate),
                     common::log::field("in_frames", frames), common::log::field("out_frames", out.size() / 2)});
  return out;
}

common::Result<std::vector<StemAudio>> resample_stems(std::vector<StemAudio> stems, std::uint32_t rate) {
  for (auto& stem : stems) {
    auto converted = resample_stereo(stem.samples, kEngineRate, rate);
    // The stems were taken by value, so those already converted are dropped with the error.
    if (!converted) return common::fail(converted.error());
    stem.samples = std::move(*converted);
  }
  return stems;
}

}  // namespace velmora::app::tools::stem_audio
