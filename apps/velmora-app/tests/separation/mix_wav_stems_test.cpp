// The instrumental mixer against numpy over inputs made by sox and
// libsndfile: the sum, the peak rule, the first file's length and layout,
// refused layouts, the errors, and the header bytes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "audio_oracle.h"
#include "mix_oracle.h"
#include "test_support/temp_dir.h"
#include "tools/stems/mix_wav_stems.h"

namespace {

namespace fs = std::filesystem;
using velmora::app::tools::stems::mix_wav_stems;

// WAV files written by libsndfile in one interpreter run: every sample
// `value`, except a ramp in the first channel ("ramp"), or a sine per
// channel ("sine").
struct WavRecipe {
  fs::path path;
  int rate, channels, frames;
  // A kind other than "ramp" and "sine", such as the "const" used below, leaves every sample at
  // the value.
  std::string kind;
  // The amplitude for the two other kinds: a ramp climbs from -value to value, a sine swings
  // between them.
  double value;
  std::string subtype = "FLOAT";
};

// Sine channels get different pitches, 330 Hz for the first and 660 Hz for the second, so channels
// that were swapped or merged would show up in a comparison.
void make_wavs(const std::vector<WavRecipe>& wavs) {
  common::Json list = common::Json::array();
  for (const auto& w : wavs) {
    // The order must match the names the Python loop unpacks, because the fields travel as a plain
    // array.
    list.push_back({w.path.string(), w.rate, w.channels, w.frames, w.kind, w.value, w.subtype});
  }
  separation_test::make({"/usr/bin/python3", "-c",
                         "import sys, json, numpy as np, soundfile as sf\n"
                         "for p, rate, ch, frames, kind, v, sub in json.loads(sys.argv[1]):\n"
                         "    d = np.full((frames, ch), v, dtype=np.float32)\n"
                         "    if kind == 'ramp':\n"
                         "        d[:, 0] = np.linspace(-v, v, frames, dtype=np.float32)\n"
                         "    elif kind == 'sine':\n"
                         "        t = np.arange(frames) / rate\n"
                         "        for c in range(ch): d[:, c] = v * np.sin(2 * np.pi * 330 * (c + 1) * t)\n"
                         "    sf.write(p, d, rate, subtype=sub, format='WAV')\n",
                         list.dump()});
}

// Each row is mixed first and its error text compared; the successful outputs are then checked
// together, so numpy starts only once. The expected sums come from the same input files, and the
// table adds the sizes and peaks that numpy should agree with.
TEST(MixWavStemsTest, AgainstNumpy) {
  test_support::TempDir dir;
  make_wavs({{dir / "quiet.wav", 44100, 2, 2000, "sine", 0.3},
             {dir / "full1.wav", 44100, 2, 1000, "ramp", 1.0},
             {dir / "full2.wav", 44100, 2, 1000, "ramp", 1.0},
             {dir / "half1.wav", 44100, 2, 500, "const", 0.5},
             {dir / "half2.wav", 44100, 2, 500, "const", 0.5},
             {dir / "short.wav", 44100, 2, 100, "sine", 0.2},
             {dir / "long.wav", 44100, 2, 300, "sine", 0.2},
             {dir / "mono1.wav", 22050, 1, 400, "sine", 0.7},
             {dir / "mono2.wav", 22050, 1, 400, "ramp", 0.7, "PCM_24"},
             {dir / "rate48.wav", 48000, 2, 2000, "sine", 0.1}});
  // In sox the trailing s counts samples, so 2000s gives 2000 frames, the same length as
  // quiet.wav.
  separation_test::make({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer",
                         (dir / "sox16.wav").string(), "synth", "2000s", "sine", "440", "vol", "0.4"});
  std::ofstream(dir / "text.wav") << "not a wave file";

  struct Row {
    std::string name;
    std::vector<std::string> inputs;
    std::string output;  // relative to dir
    std::string error;   // with {dir} for the folder; empty: success
    // Zero in the rows that expect an error, where no mix is made and these are not compared.
    int frames, channels, rate;
    std::optional<double> peak;  // of the mix file, when the row is about it
  };
  // Two full ramps add up to a peak of 2.0, which is above 1.0, so the mix is divided by 2.0 x
  // 1.05 = 2.1 and peaks near 0.952. Two files of 0.5 reach exactly 1.0, which is not above the
  // limit and stays as it is. The first file sets the length: 100 frames with long.wav second, 300
  // with short.wav second.
  const std::vector<Row> rows = {
      {"float and 16-bit sox sum", {"quiet.wav", "sox16.wav"}, "m1.wav", "", 2000, 2, 44100, std::nullopt},
      {"peak 2.0 is divided by 2.1", {"full1.wav", "full2.wav"}, "m2.wav", "", 1000, 2, 44100, 2.0 / 2.1},
      {"peak exactly 1.0 is left alone", {"half1.wav", "half2.wav"}, "m3.wav", "", 500, 2, 44100, 1.0},
      {"first file shorter: its length", {"short.wav", "long.wav"}, "m4.wav", "", 100, 2, 44100, std::nullopt},
      {"first file longer: its tail kept", {"long.wav", "short.wav"}, "m5.wav", "", 300, 2, 44100, std::nullopt},
      {"mono at 22050 Hz", {"mono1.wav", "mono2.wav"}, "m6.wav", "", 400, 1, 22050, std::nullopt},
      {"one file", {"quiet.wav"}, "m7.wav", "", 2000, 2, 44100, std::nullopt},
      {"another channel count is refused",
       {"quiet.wav", "mono1.wav"},
       "m8.wav",
       "Cannot mix {dir}/mono1.wav: 1 channels at 22050 Hz, the first file has 2 channels at 44100 Hz",
       0,
       0,
       0,
       std::nullopt},
      {"another rate is refused",
       {"quiet.wav", "sox16.wav", "rate48.wav"},
       "m9.wav",
       "Cannot mix {dir}/rate48.wav: 2 channels at 48000 Hz, the first file has 2 channels at 44100 Hz",
       0,
       0,
       0,
       std::nullopt},
      {"no inputs", {}, "m10.wav", "No input files to mix", 0, 0, 0, std::nullopt},
      {"first file missing",
       {"missing.wav", "quiet.wav"},
       "m11.wav",
       "Failed to open {dir}/missing.wav: No such file or directory",
       0,
       0,
       0,
       std::nullopt},
      {"second file not a WAV",
       {"quiet.wav", "text.wav"},
       "m12.wav",
       "Failed to open {dir}/text.wav: no RIFF tag found",
       0,
       0,
       0,
       std::nullopt},
      {"output folder missing",
       {"quiet.wav"},
       "nowhere/m13.wav",
       "Failed to create WAV: No such file or directory",
       0,
       0,
       0,
       std::nullopt},
  };
  std::vector<separation_test::MixJob> mixes;
  // Grows in step with mixes, so index i means the same row in both. The pointers stay valid
  // because rows is constant.
  std::vector<const Row*> mixed;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<fs::path> inputs;
    for (const auto& f : row.inputs) inputs.push_back(dir / f);
    const fs::path output = dir / row.output;
    auto r = mix_wav_stems(inputs, output);
    std::string expected = row.error;
    // The temporary folder is known only at run time; 5 is the length of the placeholder, which
    // occurs at most once in a message.
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.path().string());
    EXPECT_EQ(r ? "" : r.error().message, expected);
    if (row.error.empty()) {
      mixes.push_back({output, inputs});
      mixed.push_back(&row);
    } else {
      EXPECT_FALSE(fs::exists(output));  // nothing written on a refusal
    }
  }
  const auto checks = separation_test::check_mixes(mixes);
  // After a failed interpreter run check_mixes still returns one default entry per job, so this
  // passes and the max_diff of -1 fails each row below.
  ASSERT_EQ(checks.size(), mixed.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const Row& row = *mixed[i];
    SCOPED_TRACE(row.name);
    // Exact equality is intended, as both sides work in 32-bit floats; a difference in shape gives
    // -1 and fails here too.
    EXPECT_EQ(checks[i].max_diff, 0.0);
    EXPECT_EQ(checks[i].frames, row.frames);
    EXPECT_EQ(checks[i].expected_frames, row.frames);
    EXPECT_EQ(checks[i].channels, row.channels);
    EXPECT_EQ(checks[i].rate, row.rate);
    EXPECT_EQ(checks[i].subtype, "FLOAT");
    if (row.peak) {
      // The tolerance is needed because 2.0 / 2.1 is a double here, while the file holds the
      // nearest 32-bit float.
      EXPECT_NEAR(checks[i].peak, *row.peak, 1e-6);
    }
  }
}

// Reads a little-endian number, so the bytes 2C 01 00 00 give 300. The top byte is widened before
// the shift, because a value from 0x80 up would not fit a signed int once moved by 24 bits.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::string tag(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  return std::string(b.begin() + at, b.begin() + at + n);
}

// Checks the header field by field at fixed offsets: 68 bytes come before the samples, with the
// format chunk's content in bytes 20 to 59 and the data chunk starting at 60.
TEST(MixWavStemsTest, HeaderBytes) {
  test_support::TempDir dir;
  struct Row {
    std::string name;
    int rate, channels, frames;
    // The expected channel mask, which depends on the channel count; four channels expect 0,
    // meaning no speaker positions are assigned.
    std::uint32_t mask;
  };
  const std::vector<Row> rows = {
      {"stereo", 44100, 2, 100, 0x3},
      {"mono", 22050, 1, 37, 0x4},
      {"four channels", 48000, 4, 10, 0x0},
  };
  const std::vector<std::uint8_t> float_guid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  // Collected first so that one interpreter run writes all the inputs.
  std::vector<WavRecipe> inputs;
  for (const auto& row : rows)
    inputs.push_back({dir / (row.name + ".in.wav"), row.rate, row.channels, row.frames, "sine", 0.5});
  make_wavs(inputs);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path in = dir / (row.name + ".in.wav");
    const fs::path out = dir / (row.name + ".wav");
    ASSERT_TRUE(mix_wav_stems({in, in}, out).has_value());
    std::ifstream f(out, std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Four bytes per sample: the stereo row has 100 x 2 x 4 = 800 data bytes, which makes a file
    // of 868 bytes.
    const std::uint32_t data = static_cast<std::uint32_t>(row.frames * row.channels * 4);
    // Must stop the test on a mismatch, since the reads below index the header without checking
    // bounds.
    ASSERT_EQ(b.size(), 68u + data);
    EXPECT_EQ(tag(b, 0, 4), "RIFF");
    // The RIFF size leaves out its own tag and size field, 8 bytes, so 68 becomes 60; the stereo
    // row expects 860.
    EXPECT_EQ(u32(b, 4), 60u + data);
    EXPECT_EQ(tag(b, 8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 40u);
    EXPECT_EQ(u16(b, 20), 0xFFFE);
    EXPECT_EQ(u16(b, 22), row.channels);
    EXPECT_EQ(u32(b, 24), static_cast<std::uint32_t>(row.rate));
    // Bytes per second, for stereo 44100 x 4 x 2 = 352800; the next field is the size of one
    // frame, 8 bytes.
    EXPECT_EQ(u32(b, 28), static_cast<std::uint32_t>(row.rate * 4 * row.channels));
    EXPECT_EQ(u16(b, 32), 4 * row.channels);
    EXPECT_EQ(u16(b, 34), 32);
    // The length of the extension after this field: bytes 38 to 59, which hold the valid bits, the
    // mask and the sub-format.
    EXPECT_EQ(u16(b, 36), 22);
    EXPECT_EQ(u16(b, 38), 32);
    EXPECT_EQ(u32(b, 40), row.mask);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 44, b.begin() + 60), float_guid);
    EXPECT_EQ(tag(b, 60, 4), "data");
    EXPECT_EQ(u32(b, 64), data);
  }
}

}  // namespace
