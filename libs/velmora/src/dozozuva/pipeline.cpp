/*
 * Applies gain, peak normalisation, resampling and dither to audio, either to a whole buffer or
 * chunk by chunk between two channels. Both routes share the gain, resampling and dither
 * conditions, and both dither last, after any rate conversion. Normalisation belongs to the
 * whole-buffer route alone, since it needs the peak of the complete signal. The streaming route
 * keeps one converter across chunks, and flushes it at the end to get the remaining samples out.
 */
#include "velmora/dozozuva/pipeline.h"

#include <algorithm>
#include <cmath>

#include "chunk_buffers.h"
#include "dither_blocks.h"
#include "parallel.h"
#include "velmora/dozozuva/engine_error.h"
#include "velmora/dozozuva/resample/resampler.h"

namespace velmora::dozozuva {

namespace {

// Decibels to an amplitude factor: 20 dB gives 10, -20 dB gives 0.1, 0 dB gives 1.
float gain_factor(float gain_db) { return std::pow(10.0f, gain_db / 20.0f); }

bool dithers(const StageSettings& s) { return s.dither && s.dither_bits >= 1 && s.dither_bits <= 31; }

bool resamples(const StageSettings& s, std::uint32_t rate) { return s.target_rate && *s.target_rate != rate; }

// Tags and pictures move to the result first, so they also survive the early return for a signal
// shorter than one frame. The zero-channel check must stay ahead of the division by channels.
common::Result<SampleBuffer> resample_buffer(SampleBuffer buffer, std::uint32_t target_rate) {
  SampleBuffer out;
  out.tags = std::move(buffer.tags);
  out.pictures = std::move(buffer.pictures);
  out.sample_rate = target_rate;
  out.channels = buffer.channels;
  if (buffer.channels == 0) return common::fail(resample_error(resample::kStage, "no channels"));
  if (buffer.samples.size() < buffer.channels) return out;
  auto converter = resample::Resampler::create(buffer.sample_rate, target_rate, buffer.channels);
  if (!converter) return common::fail(std::move(converter.error()));
  const std::size_t frames = buffer.samples.size() / buffer.channels;
  // Reserves the expected output up front. For example, 44100 stereo frames taken to 48000 Hz need
  // about 48000 frames, or 96000 floats.
  out.samples.reserve(
      static_cast<std::size_t>(resample::Resampler::output_length(frames, buffer.sample_rate, target_rate)) *
      buffer.channels);
  converter->process(buffer.samples.data(), frames, out.samples);
  // process may hold back samples that depend on later input; flush appends them, so it must come
  // after the last process call.
  converter->flush(out.samples);
  return out;
}

}  // namespace

DitherNoise DitherNoise::after(std::uint64_t steps) { return DitherNoise(dither_state_after(steps)); }

void tpdf_dither_in_place(float* samples, std::size_t count, std::uint8_t bits) {
  if (bits < 1 || bits > 31) return;
  // Parts of a long signal are dithered at once, each with the noise a single
  // pass would give it.
  parallel_ranges(count, 1, [&](std::size_t begin, std::size_t end) {
    // The start index tells DitherBlocks where in the noise sequence this part lies. With 3 * 2^20
    // samples and enough processors there are three parts, starting at 0, 2^20 and 2 * 2^20.
    DitherBlocks(bits, begin).apply(samples + begin, samples + begin, end - begin);
  });
}

SampleBuffer apply_tpdf_dither(const SampleBuffer& buffer, std::uint8_t bits) {
  SampleBuffer out = buffer;
  tpdf_dither_in_place(out.samples.data(), out.samples.size(), bits);
  return out;
}

// Works on a copy, so the caller's buffer stays as it was; the overload below consumes its
// argument.
common::Result<SampleBuffer> apply_signal_chain(const SampleBuffer& buffer, const StageSettings& settings) {
  return apply_signal_chain(SampleBuffer(buffer), settings);
}

common::Result<SampleBuffer> apply_signal_chain(SampleBuffer&& buffer, const StageSettings& settings) {
  SampleBuffer out = std::move(buffer);
  if (settings.gain_db) {
    const float g = gain_factor(*settings.gain_db);
    // No clamping here, so samples may pass 1.0 until normalisation brings them back.
    for (float& x : out.samples) x *= g;
  }
  // The peak is measured after the gain. A peak of 0.5 is about -6.02 dB; for a target of -1 dB
  // the factor is 10^(5.02/20), about 1.78, which lifts the peak to about 0.89.
  if (settings.normalize_db) {
    float peak = 0.0f;
    for (float x : out.samples) peak = std::fmax(peak, std::fabs(x));  // fmax skips NaN
    // Silence has no level to scale from and is left alone, as is a signal whose peak is infinite.
    if (peak > 0.0f) {
      const float peak_db = 20.0f * std::log10(peak);
      if (!std::isinf(peak_db)) {
        const float factor = std::pow(10.0f, (*settings.normalize_db - peak_db) / 20.0f);
        for (float& x : out.samples) x *= factor;
      }
    }
  }
  // Must precede the dither: conversion computes new sample values, which would smear noise meant
  // for the final bit depth.
  if (resamples(settings, out.sample_rate)) {
    auto resampled = resample_buffer(std::move(out), *settings.target_rate);
    if (!resampled) return resampled;
    out = std::move(*resampled);
  }
  if (dithers(settings) && settings.dither_noise)
    tpdf_dither_in_place(out.samples.data(), out.samples.size(), settings.dither_bits);
  return out;
}

void run_stream_stage(StageSettings settings, ChunkStream input, std::size_t chunk_frames,
                      ChunkChannel::Sender output) {
  (void)chunk_frames;  // the converter takes chunks of any length
  std::optional<resample::Resampler> converter;
  if (resamples(settings, input.sample_rate)) {
    auto created = resample::Resampler::create(input.sample_rate, *settings.target_rate, input.channels);
    if (!created) {
      output.send(common::fail(std::move(created.error())));
      return;
    }
    converter.emplace(std::move(*created));
  }
  const bool use_gain = settings.gain_db.has_value();
  const float gain = use_gain ? gain_factor(*settings.gain_db) : 1.0f;
  bool flushed = false;

  auto finish_chunk = [&](SampleChunk& chunk) {
    if (dithers(settings) && settings.dither_noise)
      tpdf_dither_in_place(chunk.samples.data(), chunk.samples.size(), settings.dither_bits);
    return output.send(std::move(chunk));
  };

  while (auto message = input.receiver.recv()) {
    // An upstream error is passed on as it is and ends the stage, without flushing the converter.
    if (!*message) {
      output.send(std::move(*message));
      return;
    }
    SampleChunk chunk = std::move(**message);
    // Empty chunks are dropped unless marked last, because that mark triggers the flush and has to
    // reach the receiver.
    if (chunk.samples.empty() && !chunk.last) continue;
    if (use_gain) {
      // Unlike the whole-buffer route, gain is clamped to full scale here, as no later
      // normalisation can lower the peaks.
      for (float& x : chunk.samples) x = std::clamp(x * gain, -1.0f, 1.0f);
    }
    if (converter && chunk.sample_rate != *settings.target_rate) {
      std::vector<float> converted = take_chunk_buffer();
      if (chunk.channels == input.channels && chunk.channels > 0) {
        converter->process(chunk.samples.data(), chunk.samples.size() / chunk.channels, converted);
      }
      if (chunk.last) {
        // The converter's tail belongs to the stream: the output ends at the
        // exact resampled length.
        converter->flush(converted);
        flushed = true;
      }
      // The old sample buffer goes back for reuse before the converted one takes its place.
      release_chunk_buffer(std::move(chunk.samples));
      chunk.samples = std::move(converted);
      chunk.sample_rate = *settings.target_rate;
    }
    // A failed send ends the stage, leaving the rest of the input unread.
    if (!finish_chunk(chunk)) return;
  }
  // Input that ended without a converted last chunk still has its tail in the converter; it goes
  // out as a closing chunk, or not at all when empty.
  if (converter && !flushed) {
    SampleChunk tail{.sample_rate = *settings.target_rate, .channels = input.channels, .last = true};
    converter->flush(tail.samples);
    if (!tail.samples.empty()) finish_chunk(tail);
  }
}

}  // namespace velmora::dozozuva
