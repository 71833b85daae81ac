/*
 * Checks the pipeline's sample processing in its two forms: apply_signal_chain on a whole buffer
 * and run_stream_stage on chunks passed between threads. Inputs are small synthetic signals, so
 * the expected values can be worked out by hand, recomputed in Python or taken from the other
 * form. Dither draws from a generator with a fixed seed, which allows comparison bit for bit. The
 * run_stage helper wires up the channels and threads, and it returns once the stage has ended.
 */
#include "velmora/dozozuva/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include "common/runtime.h"
#include "support/audio_fixtures.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "velmora/dozozuva/encode/wav_encoder.h"
#include "velmora/dozozuva/engine_error.h"

namespace {

using namespace velmora::dozozuva;

SampleBuffer mono(std::vector<float> samples, std::uint32_t rate = 44100) {
  return SampleBuffer{.samples = std::move(samples), .sample_rate = rate, .channels = 1};
}

// Runs the stream stage over the given chunks and collects what it sends.
std::vector<ChunkMessage> run_stage(const StageSettings& settings, std::vector<ChunkMessage> input,
                                    std::uint32_t rate = 44100, std::uint16_t channels = 1) {
  // Both channels have a fixed capacity, so feeding, processing and collecting run on three
  // threads. Sending all the input from this thread before reading could block once the channels
  // are full.
  auto [in_tx, in_rx] = ChunkChannel::make(kStreamChannelCapacity);
  auto [out_tx, out_rx] = ChunkChannel::make(kStreamChannelCapacity);
  ChunkStream stream{.sample_rate = rate, .channels = channels, .receiver = std::move(in_rx)};
  // The stage owns the output sender, so the output channel closes when the stage ends and the
  // collecting loop below stops. The settings are captured by reference, which holds because the
  // thread is joined before returning.
  std::thread stage([&, s = std::move(stream), o = std::move(out_tx)]() mutable {
    run_stream_stage(settings, std::move(s), 4096, std::move(o));
  });
  // The sender lives in this thread's closure and goes away with it, which tells the stage that no
  // more chunks will come.
  std::thread feeder([tx = std::move(in_tx), input = std::move(input)]() mutable {
    for (auto& m : input) tx.send(std::move(m));
  });
  std::vector<ChunkMessage> out;
  while (auto m = out_rx.recv()) out.push_back(std::move(*m));
  // The joins come after the output is drained; joining first could wait forever on a stage
  // blocked by a full output channel.
  feeder.join();
  stage.join();
  return out;
}

TEST(SignalChain, GainAndNormalisation) {
  // 6 dB is a factor of 10^(6/20) = 1.99526, and 0.8 times that is 1.59621, above full scale.
  auto gained = apply_signal_chain(mono({0.8f}), {.gain_db = 6.0f});
  ASSERT_TRUE(gained);
  EXPECT_NEAR(gained->samples[0], 1.59621f, 1e-5f) << "no clipping on the whole-buffer path";

  auto streamed = run_stage({.gain_db = 6.0f}, {SampleChunk{.samples = {0.8f}, .channels = 1, .last = true}});
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_EQ((*streamed[0]).samples[0], 1.0f) << "clamped on the streaming path";

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The peak is 0.5 because the NaN is left out of the search. The target of -1 dB is 0.89125, so
  // the factor is 0.89125 / 0.5 = 1.78250 and applies to the other samples too.
  auto normalised = apply_signal_chain(mono({0.5f, -0.25f, nan}), {.normalize_db = -1.0f});
  ASSERT_TRUE(normalised);
  EXPECT_NEAR(normalised->samples[0], 0.89125f, 1e-5f);
  EXPECT_NEAR(normalised->samples[1], -0.25f * 1.78250f, 1e-5f);
  // Silence has a peak of zero, from which no factor can be derived, so the samples must come back
  // unchanged.
  auto silent = apply_signal_chain(mono({0.0f, 0.0f}), {.normalize_db = -1.0f});
  EXPECT_EQ(silent->samples, std::vector<float>({0.0f, 0.0f}));
}

TEST(SignalChain, ResamplingEdges) {
  SampleBuffer in = mono({0.1f, 0.2f, 0.3f});
  in.tags["title"] = "x";
  auto same = apply_signal_chain(in, {.target_rate = 44100});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->samples, in.samples);

  // One sample in two channels is less than a whole frame, so there are zero frames to convert.
  // The result is empty but still carries the new rate, the channel count and the tags.
  SampleBuffer one{.samples = {0.5f}, .sample_rate = 44100, .channels = 2};
  one.tags["title"] = "x";
  auto empty = apply_signal_chain(one, {.target_rate = 48000});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->samples.empty());
  EXPECT_EQ(empty->sample_rate, 48000u);
  EXPECT_EQ(empty->channels, 2u);
  EXPECT_EQ(empty->tags.at("title"), "x");
}

TEST(Dither, BoundsAndDeterminism) {
  std::vector<float> samples(20000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  // Full-scale samples would leave the range as soon as noise is added, so these two exercise the
  // clamp.
  samples[0] = 1.0f;
  samples[1] = -1.0f;
  const SampleBuffer in = mono(samples);
  struct Row {
    std::uint8_t bits;
    // Each of the two random values adds between -a/2 and a/2, where a is 2^-15 for 16 bits, so
    // their sum stays within a. The small factor on the bound below leaves room for float
    // rounding.
    float bound;  // 0: unchanged
  } rows[] = {{16, std::ldexp(1.0f, -15)}, {24, std::ldexp(1.0f, -23)}, {32, 0}, {0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.bits));
    const SampleBuffer out = apply_tpdf_dither(in, row.bits);
    if (row.bound == 0) {
      EXPECT_EQ(out.samples, in.samples);
      continue;
    }
    EXPECT_EQ(out.samples, apply_tpdf_dither(in, row.bits).samples) << "bit-identical on every call";
    for (std::size_t i = 0; i < samples.size(); ++i) {
      ASSERT_LE(out.samples[i], 1.0f);
      ASSERT_GE(out.samples[i], -1.0f);
      ASSERT_LE(std::fabs(out.samples[i] - samples[i]), row.bound * 1.0001f) << i;
    }
  }
}

// Long signals are dithered in parts at once; every part continues the one
// generator sequence exactly where a single pass would be.
TEST(Dither, PartsContinueTheOneSequence) {
  // The length is 2^22 + 77 = 4194381 samples: long enough to be split, with a remainder that an
  // even split has to handle.
  std::vector<float> samples((std::size_t{1} << 22) + 77);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * std::sin(0.001f * static_cast<float>(i % 100000));
  const SampleBuffer out = apply_tpdf_dither(mono(samples), 16);
  DitherNoise noise;
  const float a = std::ldexp(1.0f, -15), h = a * 0.5f;
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Two values are drawn per sample, so sample i starts after 2 * i draws, and a part that
    // begins elsewhere would mismatch from there on. The order of u1 and u2 and the brackets
    // count, since float addition is not associative.
    const float u1 = noise.next();
    const float u2 = noise.next();
    const float y = std::clamp((a * u2 - h) + ((a * u1 - h) + samples[i]), -1.0f, 1.0f);
    // Differences are counted rather than asserted one by one, so a shifted sequence gives one
    // failure instead of millions.
    mismatches += y != out.samples[i];
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(DitherNoise::after(0).next(), DitherNoise().next());
}

// The generator, its seed and the arithmetic grouping, against a separate
// implementation in numpy's float32.
TEST(Dither, MatchesTheGeneratorDefinition) {
  test_support::TempDir dir;
  std::vector<float> samples(1000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.37f * static_cast<float>(i)) * 0.9f;
  for (int bits : {16, 24}) {
    SCOPED_TRACE(bits);
    dozozuva_test::write_f32(dir / "in.f32", samples);
    dozozuva_test::write_f32(dir / "ours.f32",
                             apply_tpdf_dither(mono(samples), static_cast<std::uint8_t>(bits)).samples);
    // Python integers have no fixed width, so the script masks to 64 bits by hand. The top 24 bits
    // of each product, scaled by 2^-24, are exact in float32 and lie in [0, 1). Results are
    // compared as bit patterns, so even a zero of the wrong sign counts as a difference.
    const std::string out =
        dozozuva_test::python(R"(
import sys, numpy as np
x = np.fromfile(sys.argv[1], dtype='<f4'); ours = np.fromfile(sys.argv[2], dtype='<f4'); bits = int(sys.argv[3])
M = (1 << 64) - 1
s = 0xc0ffeeb0ba000000
def nxt():
    global s
    s ^= (s << 13) & M; s ^= s >> 7; s ^= (s << 17) & M
    return np.float32(((s * 0x2545f4914f6cdd1d) & M) >> 40) * np.float32(2.0 ** -24)
A = np.float32(2.0 ** -(bits - 1)); h = A * np.float32(0.5)
y = np.empty_like(x)
for i, v in enumerate(x):
    u1 = nxt(); u2 = nxt()
    y[i] = np.clip((A * u2 - h) + ((A * u1 - h) + v), np.float32(-1), np.float32(1))
print(int(np.sum(y.view(np.uint32) != ours.view(np.uint32))))
)",
                              {(dir / "in.f32").string(), (dir / "ours.f32").string(), std::to_string(bits)});
    EXPECT_EQ(out, "0\n");
  }
}

// Dither then the WAV encoder's rounding: the error against the ideal signal
// has zero mean, the variance of TPDF dither plus rounding (1/4 step squared),
// a flat spectrum, and no dead zone: silence and a DC of 0.3 steps come out
// with the right mean. Measured by numpy/scipy on what libsndfile reads back.
TEST(Dither, StatisticsThroughTheWavEncoder) {
  test_support::TempDir dir;
  struct Row {
    const char* name;
    // Rounding alone would turn 0.3 steps into 0 and -2.6 into -3, so only working dither brings
    // the mean back to the level.
    double level_steps;  // DC level in 16-bit steps
  } rows[] = {{"silence", 0.0}, {"DC of 0.3 steps", 0.3}, {"DC of -2.6 steps", -2.6}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const float x = static_cast<float>(row.level_steps / 32767.0);
    SampleBuffer in = mono(std::vector<float>(1 << 16, x));
    auto out = apply_signal_chain(in, {.dither = true, .dither_bits = 16, .dither_noise = true});
    ASSERT_TRUE(out);
    dozozuva_test::MemorySink sink;
    ASSERT_TRUE(encode::WavEncoder(encode::WavDepth::Bits16).encode(*out, sink));
    const auto path = dir / "d.wav";
    test_support::write_file(path, sink.data);
    // The level is subtracted first, leaving the error in steps. Flatness is the geometric mean of
    // the spectrum over its arithmetic mean, which is 1 for a perfectly flat one. The first and
    // last bins are cut off because welch removes the mean, and a first bin near zero would pull
    // the geometric mean down.
    const std::string report = dozozuva_test::python(R"(
import sys, numpy as np, soundfile as sf
from scipy.signal import welch
y, _ = sf.read(sys.argv[1], dtype='int16')
e = y.astype(np.float64) - float(sys.argv[2])
f, p = welch(e, nperseg=1024)
p = p[1:-1]
print(f'{e.mean():.5f} {e.var():.5f} {np.exp(np.mean(np.log(p))) / np.mean(p):.4f}')
)",
                                                     {path.string(), fmt::format("{:.6f}", row.level_steps)});
    // If the report cannot be parsed, variance and flatness stay at 0 and fail their checks.
    double mean = 0, variance = 0, flatness = 0;
    std::istringstream(report) >> mean >> variance >> flatness;
    std::printf("%s: error mean %.5f steps, variance %.5f steps^2, spectral flatness %.4f\n", row.name, mean, variance,
                flatness);
    // With 65536 samples and a variance of 0.25, the mean has a standard error of about 0.002, a
    // tenth of this tolerance.
    EXPECT_NEAR(mean, 0.0, 0.02);
    // Each uniform value has a variance of 1/12 and so has the rounding, which makes 3/12 = 0.25
    // in total.
    EXPECT_NEAR(variance, 0.25, 0.02);
    EXPECT_GT(flatness, 0.9);
  }
}

TEST(StreamStage, ResamplesToTheExactLengthAndMatchesTheWholeBuffer) {
  // 5000 frames as one full chunk of 4096 and one of 904: the stream ends at
  // the exact resampled length with the converter's tail flushed.
  auto src = dozozuva_test::sine(44100, 5000, {440.0, 2000.0}, 0.6);
  std::vector<ChunkMessage> chunks;
  // Samples are interleaved, so 4096 stereo frames take 8192 floats and the remaining 904 frames
  // take 1808.
  chunks.push_back(SampleChunk{.samples = std::vector<float>(src.samples.begin(), src.samples.begin() + 8192),
                               .sample_rate = 44100,
                               .channels = 2});
  chunks.push_back(SampleChunk{.samples = std::vector<float>(src.samples.begin() + 8192, src.samples.end()),
                               .sample_rate = 44100,
                               .channels = 2,
                               .last = true});
  auto out = run_stage({.target_rate = 48000}, std::move(chunks), 44100, 2);
  std::vector<float> streamed;
  for (auto& m : out) {
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sample_rate, 48000u);
    streamed.insert(streamed.end(), m->samples.begin(), m->samples.end());
  }
  ASSERT_TRUE(out.back()->last);
  // The exact quotient is 5442.18, so 5442 frames, each with two samples.
  EXPECT_EQ(streamed.size(), 2u * 5442u);  // round(5000 * 48000 / 44100)
  auto whole =
      apply_signal_chain({.samples = src.samples, .sample_rate = 44100, .channels = 2}, {.target_rate = 48000});
  ASSERT_TRUE(whole);
  // Equality is exact, so the converter must carry its state across the chunk border without
  // changing a single bit.
  EXPECT_EQ(streamed, whole->samples);
}

TEST(StreamStage, ChunkRulesAndErrors) {
  // An empty chunk that is not last is dropped; an empty last chunk passes.
  auto out = run_stage({}, {SampleChunk{.channels = 1}, SampleChunk{.samples = {0.1f}, .channels = 1},
                            SampleChunk{.channels = 1, .last = true}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->samples.size(), 1u);
  EXPECT_TRUE(out[1]->samples.empty());
  EXPECT_TRUE(out[1]->last);

  // Errors are forwarded and end the stage.
  auto failed =
      run_stage({}, {SampleChunk{.samples = {0.1f}, .channels = 1}, common::fail(decode_error("dragonglass", "x")),
                     SampleChunk{.samples = {0.2f}, .channels = 1, .last = true}});
  // The good chunk and the error arrive; the chunk sent after the error must not.
  ASSERT_EQ(failed.size(), 2u);
  ASSERT_FALSE(failed[1]);
  EXPECT_EQ(failed[1].error().message, "decode error in dragonglass: x");

  // Dither restarts from the seed in every chunk.
  std::vector<float> same(100, 0.25f);
  auto dithered = run_stage(
      {.dither = true, .dither_bits = 16},
      {SampleChunk{.samples = same, .channels = 1}, SampleChunk{.samples = same, .channels = 1, .last = true}});
  ASSERT_EQ(dithered.size(), 2u);
  // Both chunks hold the same samples, so equal output shows the restart. A sequence carried on
  // would begin the second chunk 200 draws later and give different noise.
  EXPECT_EQ(dithered[0]->samples, dithered[1]->samples);
  EXPECT_EQ(dithered[0]->samples, apply_tpdf_dither(mono(same), 16).samples);

  // A converter that cannot be made sends its error and ends.
  auto bad = run_stage({.target_rate = 48000}, {SampleChunk{.samples = {0.1f}, .channels = 0, .last = true}}, 44100, 0);
  ASSERT_EQ(bad.size(), 1u);
  ASSERT_FALSE(bad[0]);
  EXPECT_EQ(bad[0].error().message, "resample error in dragonbone: no channels");
}

}  // namespace
