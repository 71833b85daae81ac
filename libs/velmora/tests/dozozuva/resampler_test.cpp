/*
 * Checks the resampler's output length, tone accuracy, independence from chunk sizes, refusal
 * messages and frequency response. resample_whole drives one Resampler through create, process and
 * flush; the chunked test runs the same sequence by hand with many process calls. Samples are
 * interleaved floats while process counts frames, so a sample count has to be divided by the
 * channel count first. The response test goes through files: inputs and outputs are written as raw
 * float32, a Python script measures them beside scipy's result, and its printed report is parsed
 * back here.
 */
#include "velmora/dozozuva/resample/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include "support/audio_fixtures.h"
#include "test_support/temp_dir.h"

namespace {

using velmora::dozozuva::resample::Resampler;

// Both process and flush append to out. flush comes last because it hands over what was still
// waiting for later input, and the exact length checks count those frames too.
std::vector<float> resample_whole(const std::vector<float>& in, std::uint32_t from, std::uint32_t to, std::uint16_t ch) {
  auto r = Resampler::create(from, to, ch);
  EXPECT_TRUE(r);
  std::vector<float> out;
  r->process(in.data(), in.size() / ch, out);
  r->flush(out);
  return out;
}

TEST(Resampler, ExactLengthAndAlignedPhase) {
  // The lengths cover both directions and the rounding: 5000 frames at 44100 -> 48000 give
  // 5442.18, so 5442; a single frame at 48000 -> 24000 gives 0.5, which llround takes up to 1.
  struct Row {
    std::uint32_t from, to;
    std::size_t frames;
  } rows[] = {{44100, 48000, 44100}, {48000, 44100, 4800}, {44100, 48000, 5000}, {22050, 44100, 999},
              {44100, 8000, 3000},   {44101, 48000, 2000}, {48000, 24000, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} -> {} Hz, {} frames", row.from, row.to, row.frames));
    // Tones come out as the same tone sampled at the new rate, with no
    // delay: output frame j sits at input time j * from / to.
    auto in = dozozuva_test::sine(row.from, row.frames, {1000.0, 1500.0}, 0.5);
    auto out = resample_whole(in.samples, row.from, row.to, 2);
    const std::size_t expected = static_cast<std::size_t>(std::llround(static_cast<double>(row.frames) * row.to / row.from));
    ASSERT_EQ(out.size(), expected * 2);
    EXPECT_EQ(Resampler::output_length(row.frames, row.from, row.to), expected);
    // The ideal is generated at the new rate from the same phase zero, so any delay in the
    // resampler would show up as a difference between samples.
    const auto ideal = dozozuva_test::sine(row.to, expected, {1000.0, 1500.0}, 0.5);
    // Away from the edges (where the signal starts and stops abruptly).
    const std::size_t margin = 600 * row.to / row.from + 10;
    float worst = 0;
    // The index runs over interleaved stereo samples, so 2 * margin skips margin frames at each
    // end.
    for (std::size_t i = 2 * margin; i + 2 * margin < out.size(); ++i)
      worst = std::max(worst, std::fabs(out[i] - ideal.samples[i]));
    // Short rows test the length only. For 22050 -> 44100 the margin is 1210 and the 1998 output
    // frames are fewer than 4840, while 44100 -> 8000 has a margin of 118 and its 544 frames just
    // pass 472.
    if (expected > 4 * margin) {
      EXPECT_LT(worst, 2e-4f);
    }
  }
}

TEST(Resampler, ChunkedFeedingGivesTheSameOutput) {
  auto in = dozozuva_test::sine(44100, 12345, {440.0, 5000.0}, 0.7);
  const auto whole = resample_whole(in.samples, 44100, 48000, 2);
  // 12345 is a multiple of neither 100 nor 4096, so those runs end in a short chunk: 4096 leaves
  // 57 frames after three full ones. The std::min below keeps that last call inside the input.
  for (std::size_t chunk : {1u, 100u, 4096u}) {
    SCOPED_TRACE(chunk);
    auto r = Resampler::create(44100, 48000, 2);
    ASSERT_TRUE(r);
    std::vector<float> out;
    for (std::size_t f = 0; f < 12345; f += chunk)
      r->process(in.samples.data() + 2 * f, std::min(chunk, 12345 - f), out);
    r->flush(out);
    // The vectors are compared exactly, with no tolerance, so state carried between process calls
    // has to reproduce the very same arithmetic as one large call.
    EXPECT_EQ(out, whole);
  }
}

TEST(Resampler, RefusesImpossibleSettings) {
  struct Row {
    std::uint32_t from, to;
    std::uint16_t channels;
    const char* text;
  } rows[] = {
      {0, 48000, 2, "resample error in dragonbone: invalid rates 0 -> 48000 Hz"},
      {44100, 0, 2, "resample error in dragonbone: invalid rates 44100 -> 0 Hz"},
      {44100, 48000, 0, "resample error in dragonbone: no channels"},
  };
  // Each row zeroes one argument. create has to report this as an error value, and the whole
  // message is compared, including the rates it quotes.
  for (const auto& row : rows) {
    auto r = Resampler::create(row.from, row.to, row.channels);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.text);
  }
}

// Passband flatness, the gain at the cut-off and the stop-band attenuation,
// measured by numpy on our output and on scipy's polyphase resampler given the
// same input.
TEST(Resampler, FrequencyResponseAgainstScipy) {
  test_support::TempDir dir;
  struct Row {
    std::uint32_t from, to;
  } rows[] = {{44100, 48000}, {48000, 44100}};
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} -> {}", row.from, row.to));
    // The lower of the two rates limits what both sides can hold, so the cut-off follows it: 0.95
    // * 22050 = 20947.5 Hz in both directions.
    const double nyquist = std::min(row.from, row.to) / 2.0;
    const double cutoff = 0.95 * nyquist;
    std::vector<double> tones = {100, 1000, 5000, 10000, 15000, 18000, cutoff};
    // Only downsampling has input tones above the output's Nyquist limit. For 48000 -> 44100 this
    // is 22050 + 195 + 1000 = 23245 Hz, still below the input's own limit of 24000.
    if (row.from > row.to) tones.push_back(nyquist + 0.1 * (row.from / 2.0 - nyquist) + 1000);  // stop band
    std::ostringstream list;
    for (double t : tones) list << t << ",";
    std::vector<float> out_all;
    for (double tone : tones) {
      auto in = dozozuva_test::sine(row.from, row.from / 2, {tone}, 0.5);
      // File names carry the tone cut to an integer, and the script's int(tone) must cut it the
      // same way: 20947.5 becomes in_20947.f32. The second row overwrites the files of the first,
      // which have been measured by then.
      dozozuva_test::write_f32(dir / fmt::format("in_{}.f32", static_cast<int>(tone)), in.samples);
      dozozuva_test::write_f32(dir / fmt::format("out_{}.f32", static_cast<int>(tone)),
                               resample_whole(in.samples, row.from, row.to, 1));
    }
    // The gain comes from a least-squares fit of a sine and a cosine at the tone's frequency, so a
    // phase shift does not affect it. Only the middle half of each output is measured, which
    // leaves out the abrupt start and end. 0 dB stands for the input amplitude of 0.5.
    const std::string report = dozozuva_test::python(R"(
import sys, numpy as np
from math import gcd
from scipy.signal import resample_poly
d, f, t = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
tones = [float(x) for x in sys.argv[4].split(',') if x]
g = gcd(f, t)
def gain(y, tone):
    n = np.arange(len(y)); m = slice(len(y)//4, 3*len(y)//4)
    A = np.stack([np.sin(2*np.pi*tone*n/t), np.cos(2*np.pi*tone*n/t)], 1)[m]
    c = np.linalg.lstsq(A, y[m].astype(np.float64), rcond=None)[0]
    return 20*np.log10(max(np.hypot(*c), 1e-12) / 0.5)
def residual(y):  # level of everything left after removing the strongest tone
    m = y[len(y)//4:3*len(y)//4].astype(np.float64)
    return 20*np.log10(max(np.sqrt(np.mean(m*m)), 1e-12) / (0.5/np.sqrt(2)))
for tone in tones:
    x = np.fromfile(f'{d}/in_{int(tone)}.f32', dtype='<f4')
    ours = np.fromfile(f'{d}/out_{int(tone)}.f32', dtype='<f4')
    ref = resample_poly(x.astype(np.float64), t//g, f//g)
    k = min(len(ours), len(ref)); m = slice(k//4, 3*k//4)
    diff = 20*np.log10(max(np.sqrt(np.mean((ours[:k][m]-ref[:k][m])**2)), 1e-12) / (0.5/np.sqrt(2)))
    print(f'{tone:.1f} {gain(ours, tone):.4f} {gain(ref, tone):.4f} {residual(ours):.2f} {diff:.2f}')
)",
                                                     {dir.path().string(), std::to_string(row.from),
                                                      std::to_string(row.to), list.str()});
    std::istringstream lines(report);
    double tone, ours_db, scipy_db, residual_db, diff_db;
    double passband_error = 0;
    // The extraction order must match the script's print: tone, our gain, scipy's gain, residual,
    // difference.
    while (lines >> tone >> ours_db >> scipy_db >> residual_db >> diff_db) {
      RecordProperty(fmt::format("tone_{}_gain_db", static_cast<int>(tone)), fmt::format("{:.4f}", ours_db));
      std::printf("%s -> %u: tone %.1f Hz: ours %.4f dB, scipy %.4f dB, residual %.2f dB, ours-scipy %.2f dB\n",
                  std::to_string(row.from).c_str(), row.to, tone, ours_db, scipy_db, residual_db, diff_db);
      // The tone picks the check. The equality with cutoff holds because the report prints one
      // decimal, which is enough for 20947.5; a cut-off needing more digits would fall through to
      // the stop-band branch.
      if (tone <= 18000) {
        passband_error = std::max(passband_error, std::fabs(ours_db));
        EXPECT_LT(diff_db, -45.0) << "ours and scipy (whose own passband ripple is larger) agree at " << tone;
      } else if (tone == cutoff) {
        // Half amplitude is 20 * log10(0.5) = -6.02 dB.
        EXPECT_NEAR(ours_db, -6.0, 1.0) << "half amplitude at the cut-off";
      } else {
        // The residual is the RMS level of the middle half relative to a full input tone. In the
        // stop band, whatever comes out is unwanted, so the whole level counts.
        EXPECT_LT(residual_db, -90.0) << "stop band at " << tone << " Hz";
      }
    }
    std::printf("passband error up to 18 kHz: %.5f dB\n", passband_error);
    EXPECT_LT(passband_error, 0.01);
  }
}

}  // namespace
