// Reading songs and converting rates: decoding against libsndfile (files made
// by sox and ffmpeg), the length rules of the block converter, and its
// quality against sox's own resampler.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audio_oracle.h"
#include "ovri/quib/music/tessel/engine/fft_block_converter.h"
#include "test_support/temp_dir.h"
#include "tools/stem_audio/stem_audio.h"

namespace {

using namespace velmora::app::tools::stem_audio;
using separation_test::make;
using separation_test::read_with_libsndfile;
namespace fs = std::filesystem;

std::vector<std::string> sox_synth(const fs::path& out, int rate, int channels, const std::string& seconds,
                                   std::vector<std::string> synth, std::vector<std::string> encoding = {}) {
  // The argument order carries meaning. sox applies format options to the file that follows them,
  // so rate, channels and `encoding` must all stand between the null input `-n` and the output
  // path, and everything after that path is read as effects. `-R` keeps the random generator
  // repeatable, so noise and dither come out the same on each run. For the first mono file below
  // this gives `sox -R -n -r 22050 -c 1 -b 16 mono22050.wav synth 0.3 sine 440 vol 0.5`.
  std::vector<std::string> argv = {"sox", "-R", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels)};
  argv.insert(argv.end(), encoding.begin(), encoding.end());
  argv.push_back(out.string());
  argv.push_back("synth");
  argv.push_back(seconds);
  argv.insert(argv.end(), synth.begin(), synth.end());
  return argv;
}

class StemAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"sox", "ffmpeg"}) {
      // GTEST_SKIP returns from SetUp at the first missing program, and googletest then leaves the
      // test body out, so no body starts without its tools.
      if (!test_support::have_program(program)) GTEST_SKIP() << program << " missing";
    }
  }
  test_support::TempDir dir_;
};

// Songs of every kind become stereo at their own rate.
TEST_F(StemAudioTest, DecodesToStereo) {
  const auto mono22 = dir_ / "mono22050.wav";
  // 0.3 s at 22050 Hz is 6615 frames; doubled to stereo, the decoder has to return 13230 samples.
  make(sox_synth(mono22, 22050, 1, "0.3", {"sine", "440", "vol", "0.5"}, {"-b", "16"}));
  const auto mono_mp3 = dir_ / "mono.mp3";
  make({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", mono22.string(), "-c:a", "libmp3lame", "-b:a", "64k",
        mono_mp3.string()});
  const auto streamed = dir_ / "streamed.wav";
  // Writing to a pipe, ffmpeg cannot seek back to fill in the sizes in the WAV header, so the
  // reader has to go on to the end of the data. Without `cat` in between, the output would be an
  // ordinary file and the case would be lost.
  make({"sh", "-c",
        fmt::format("ffmpeg -hide_banner -loglevel error -i '{}' -ac 2 -c:a pcm_s16le -f wav - | cat > '{}'",
                    mono22.string(), streamed.string())});
  const auto six = dir_ / "six.wav";  // a distinct tone on each of the six channels
  // With six different tones, a swapped channel or a wrong weight changes the mix. The 700 Hz tone
  // sits on index 3, the channel the mix-down drops, so it must not be heard at all.
  make({"sox", "-R",   "-n",  "-r",   "48000", "-c",   "6",   "-b",   "24",  six.string(), "synth", "0.2", "sine",
        "100", "sine", "300", "sine", "500",   "sine", "700", "sine", "900", "sine",       "1100",  "vol", "0.9"});
  const auto six_flac = dir_ / "six.flac";
  make({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", six.string(), six_flac.string()});
  const auto f64 = dir_ / "f64.wav";  // a WAV the reader hands on to the general decoder
  make(sox_synth(f64, 44100, 2, "0.2", {"sine", "440", "sine", "880"}, {"-e", "floating-point", "-b", "64"}));

  // Weights of a 5.1 mix-down: front 1, centre and back 0.7071, LFE dropped,
  // scaled by 1 / (1 + 2 * 0.7071).
  auto mixdown = [](const std::vector<float>& six_channels) {
    const float w = 0.70710678f;
    // This is 1 / 2.4142 = 0.4142. The three weights of one side then come to 0.4142 + 0.2929 +
    // 0.2929 = 1, so channels within full scale cannot push the mix beyond it.
    const float scale = 1.0f / (1.0f + w + w);
    std::vector<float> out;
    // Whole six-channel frames only: leftover samples at the end are ignored, and an empty input
    // gives an empty mix.
    for (std::size_t i = 0; i + 6 <= six_channels.size(); i += 6) {
      const float* f = &six_channels[i];
      out.push_back((f[0] + w * f[2] + w * f[4]) * scale);
      out.push_back((f[1] + w * f[2] + w * f[5]) * scale);
    }
    return out;
  };
  auto doubled = [](const std::vector<float>& mono) {
    std::vector<float> out;
    // Both sides get the mono value unchanged, with no gain for the spread, so n samples become 2n
    // interleaved ones.
    for (float v : mono) {
      out.push_back(v);
      out.push_back(v);
    }
    return out;
  };

  auto oracle = read_with_libsndfile({mono22, streamed, six, six_flac, f64});
  // The mp3 as ffmpeg's own program decodes it.
  const auto mp3_raw = dir_ / "mono.f32";
  // The MP3 is lossy, so the tone it was made from cannot serve as the reference. Raw output has
  // no header, and with no `-ac` given it stays mono, which is why this row is doubled as well.
  make({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", mono_mp3.string(), "-f", "f32le", "-c:a", "pcm_f32le",
        mp3_raw.string()});

  struct Row {
    std::string name;
    fs::path path;
    std::uint32_t rate;
    std::vector<float> expected;
    // Largest difference allowed per sample. 0 asks for equal values, which is possible because
    // 16-bit samples convert to float exactly; 1e-6 leaves room for rounding in the mix-down sums,
    // and 1e-7 for narrowing 64-bit samples to float.
    float tolerance;
  };
  const std::vector<Row> rows = {
      {"mono WAV doubled", mono22, 22050, doubled(oracle[mono22].samples), 0.0f},
      {"mono MP3 doubled", mono_mp3, 22050, doubled(separation_test::read_raw_f32(mp3_raw)), 1e-6f},
      {"streamed header read to the end", streamed, 22050, oracle[streamed].samples, 0.0f},
      {"5.1 WAV mixed down", six, 48000, mixdown(oracle[six].samples), 1e-6f},
      {"5.1 FLAC mixed down", six_flac, 48000, mixdown(oracle[six_flac].samples), 1e-6f},
      {"64-bit float WAV through the general decoder", f64, 44100, oracle[f64].samples, 1e-7f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_audio_file(row.path);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->sample_rate, row.rate);
    ASSERT_EQ(decoded->samples.size(), row.expected.size());
    // Two empty results would agree with each other; this makes sure there is real audio to
    // compare.
    ASSERT_GT(decoded->samples.size(), 1000u);
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
      ASSERT_NEAR(decoded->samples[i], row.expected[i], row.tolerance) << i;
    }
  }
  // Shows that the mix-down rows really started from six channels.
  EXPECT_EQ(oracle[six].channels, 6);
  // The streamed copy was made stereo with `-ac 2`, so a full read holds two samples for each mono
  // one, and a reference cut short by the header would be noticed here.
  EXPECT_EQ(oracle[streamed].samples.size(), 2 * oracle[mono22].samples.size());
}

TEST_F(StemAudioTest, DecodeFailures) {
  std::ofstream(dir_ / "notes.txt") << "not audio at all\n";
  const auto video = dir_ / "video.avi";
  // A valid container with a picture stream and nothing else. It opens and probes well, so
  // decoding gets past the first two failures of the table and stops at the search for an audio
  // track.
  make({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.2", "-c:v",
        "rawvideo", video.string()});
  struct Row {
    std::string name;
    fs::path path;
    // The whole message is compared. Its start tells the stages apart: opening the file, probing
    // it, finding a track.
    std::string error;
  };
  const std::vector<Row> rows = {
      {"missing file", dir_ / "absent.wav", "Cannot open: No such file or directory"},
      {"not audio", dir_ / "notes.txt", "Probe failed: Invalid data found when processing input"},
      {"no audio track", video, "No audio track"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_audio_file(row.path);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, row.error);
  }
}

TEST(ResampleStereoTest, BlocksAndLengths) {
  struct Row {
    std::uint32_t from;
    std::uint32_t to;
    // Block sizes keep the reduced ratio of the rates, so a block converts to a whole number of
    // frames. 48000:44100 reduces to 160:147, and seven times that is 1120:1029; 96000:44100
    // reduces to 320:147, and four times that is 1280:588. In these rows the factor is the
    // smallest that brings the input block to 1024 frames or more.
    std::size_t block_in;
    std::size_t block_out;
    std::size_t frames;
    // frames * to / from, rounded down: 1000 frames from 48000 to 44100 would be 918.75 and give
    // 918, and 96001 frames from 96000 give 44100.
    std::size_t out_frames;
  };
  const std::vector<Row> rows = {
      {48000, 44100, 1120, 1029, 100000, 91875},  // 89 blocks and a tail of 320 frames
      {48000, 44100, 1120, 1029, 1000, 918},      // shorter than one block
      {44100, 48000, 1029, 1120, 44100, 48000},  {22050, 44100, 1024, 2048, 22050, 44100},
      {22050, 44100, 1024, 2048, 1, 2},          {96000, 44100, 1280, 588, 96001, 44100},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} -> {}, {} frames", row.from, row.to, row.frames));
    const auto blocks = resample_blocks(row.from, row.to);
    EXPECT_EQ(blocks.in, row.block_in);
    EXPECT_EQ(blocks.out, row.block_out);
    // `frames` counts stereo pairs, hence the factor 2 here and in the size check. The level of
    // the signal plays no part; only the length is looked at.
    auto out = resample_stereo(std::vector<float>(row.frames * 2, 0.25f), row.from, row.to);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->size(), row.out_frames * 2);
  }
  // Equal rates: the input itself, odd length and all.
  const std::vector<float> odd = {0.1f, 0.2f, 0.3f};
  EXPECT_EQ(*resample_stereo(odd, 44100, 44100), odd);
  // A rate of 0.
  for (auto [from, to] : {std::pair{0u, 44100u}, std::pair{44100u, 0u}}) {
    auto refused = resample_stereo(std::vector<float>(100, 0.0f), from, to);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, fmt::format("Resampler init {}→{}: sample rates must be positive", from, to));
  }
  // resample_stems converts each stem and keeps the order.
  auto stems =
      resample_stems({{"vocals", std::vector<float>(2 * 44100, 0.0f)}, {"other", std::vector<float>(20, 0.0f)}}, 22050);
  // The source rate is not passed in: 44100 frames halve to 22050, and the 10 frames of the second
  // stem to 5, which are 10 samples.
  ASSERT_TRUE(stems.has_value());
  ASSERT_EQ(stems->size(), 2u);
  EXPECT_EQ((*stems)[0].name, "vocals");
  EXPECT_EQ((*stems)[0].samples.size(), 2u * 22050);
  EXPECT_EQ((*stems)[1].name, "other");
  EXPECT_EQ((*stems)[1].samples.size(), 10u);
  // One stem that cannot be converted fails the whole call, with the resampler's own message. The
  // 44100 in it is the source rate resample_stems supplies itself.
  auto failed = resample_stems({{"vocals", {0.0f, 0.0f}}}, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Resampler init 44100→0: sample rates must be positive");
}

// Our converter against sox's best resampler, once the converter's latency
// is taken off: tones and band-limited noise, both directions.
TEST_F(StemAudioTest, QualityAgainstSox) {
  struct Row {
    std::string name;
    std::uint32_t from;
    std::uint32_t to;
    std::vector<std::string> synth;
    double snr_floor_db;  // -1: the whole input must be filtered out
  };
  const std::vector<Row> rows = {
      {"tones 48000 -> 44100", 48000, 44100, {"sine", "997", "sine", "6007", "vol", "0.5"}, 110.0},
      {"noise 48000 -> 44100", 48000, 44100, {"whitenoise", "vol", "0.5", "sinc", "-16000"}, 100.0},
      {"tones 44100 -> 48000", 44100, 48000, {"sine", "997", "sine", "6007", "vol", "0.5"}, 110.0},
      {"noise 44100 -> 48000", 44100, 48000, {"whitenoise", "vol", "0.5", "sinc", "-16000"}, 100.0},
      {"tones 22050 -> 44100", 22050, 44100, {"sine", "441", "sine", "3001", "vol", "0.5"}, 110.0},
      // Above the new Nyquist frequency: nothing of it may fold back.
      {"23 kHz tone 48000 -> 44100", 48000, 44100, {"sine", "23000", "vol", "0.5"}, -1.0},
  };
  std::vector<fs::path> files;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Files are named by row number, and the second loop builds the same names again to find its
    // entries in `oracle`.
    const auto in = dir_ / fmt::format("in{}.wav", r);
    const auto ref = dir_ / fmt::format("ref{}.wav", r);
    // 32-bit float files on both sides: rounding to 16 bits would add noise near -98 dB and hide
    // whether the converter reaches its 110 dB floor.
    make(sox_synth(in, rows[r].from, 2, "0.6", rows[r].synth, {"-e", "floating-point", "-b", "32"}));
    make({"sox", in.string(), "-e", "floating-point", "-b", "32", ref.string(), "rate", "-v",
          std::to_string(rows[r].to)});
    files.insert(files.end(), {in, ref});
  }
  auto oracle = read_with_libsndfile(files);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    SCOPED_TRACE(row.name);
    const auto in = dir_ / fmt::format("in{}.wav", r);
    const auto ref = dir_ / fmt::format("ref{}.wav", r);
    auto ours = resample_stereo(oracle[in].samples, row.from, row.to);
    ASSERT_TRUE(ours.has_value());
    const auto blocks = resample_blocks(row.from, row.to);
    // Made only to be asked for its latency. It has to get the same rates and block sizes as the
    // conversion above, because the delay measured here is taken off that output.
    auto conv =
        ovri::quib::music::tessel::engine::FftBlockConverter::create(row.from, row.to, blocks.in, blocks.out, 2);
    ASSERT_TRUE(conv.has_value());
    const double latency = conv->latency_frames();
    // The delay is removed by shifting an index. A fraction of a frame would remain as a phase
    // error and be counted as noise.
    ASSERT_EQ(latency, std::floor(latency)) << "a whole number of frames";
    const auto lag = static_cast<std::size_t>(latency);

    const auto& want = oracle[ref].samples;
    // Reading our output at `i + lag` must stay inside it, so the lag comes off its length first.
    // The subtraction is unsigned and needs an output of at least `lag` frames.
    const std::size_t frames = std::min(want.size() / 2, ours->size() / 2 - lag);
    const std::size_t edge = 4096;  // both edges see the signal start and stop
    double signal = 0.0;
    double noise = 0.0;
    // Written as a sum because `frames - edge` would wrap around for a signal shorter than the
    // edge. At 44100 Hz a 0.6 s signal has 26460 frames, which leaves about 18000 in the middle.
    for (std::size_t i = edge; i + edge < frames; ++i) {
      for (std::size_t c = 0; c < 2; ++c) {
        const double s = want[2 * i + c];
        const double e = (*ours)[2 * (i + lag) + c] - s;
        signal += s * s;
        noise += e * e;
      }
    }
    // The lower bound on the noise avoids a division by zero when both outputs agree exactly. A
    // signal with 1e11 times the energy of the noise gives 110 dB.
    const double snr = 10.0 * std::log10(signal / std::max(noise, 1e-30));
    RecordProperty(row.name, std::to_string(snr));
    if (row.snr_floor_db > 0) {
      EXPECT_GT(snr, row.snr_floor_db);
    } else {
      // sox removes the tone; what is left of ours, against the input's level.
      double input = 0.0;
      // A 23000 Hz tone lies above 22050 Hz, half the new rate, and would fold back to 44100 -
      // 23000 = 21100 Hz. The reference is close to silence here, so a ratio to `signal` would say
      // nothing, and the residue is set against the input's energy instead.
      for (float v : oracle[in].samples) input += static_cast<double>(v) * v;
      const double kept = 10.0 * std::log10(noise / input);
      RecordProperty(row.name + " kept", std::to_string(kept));
      // -90 dB means that less than a billionth of the input's energy is left.
      EXPECT_LT(kept, -90.0);
    }
  }
}

}  // namespace
