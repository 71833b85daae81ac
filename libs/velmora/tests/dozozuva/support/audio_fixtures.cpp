/*
 * Makes test signals and moves audio between C++ and outside tools. Every Python helper goes
 * through python and then must_run, so a failing script also fails the current test. Sample data
 * crosses the process boundary as headerless files in a temporary directory, while small facts
 * such as rate and channel count travel as text on stdout. sine needs no tool and computes its
 * samples directly.
 */
#include "support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>

#include "test_support/temp_dir.h"

namespace dozozuva_test {

namespace fs = std::filesystem;

test_support::ProcessResult must_run(const std::vector<std::string>& argv) {
  auto r = test_support::run(argv);
  std::string line;
  for (const auto& a : argv) line += a + " ";
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void. The
  // caller therefore goes on with whatever output there was.
  EXPECT_EQ(r.exit_code, 0) << line << "\n" << r.err;
  return r;
}

std::string python(const std::string& code, const std::vector<std::string>& args) {
  // With -c, Python puts "-c" itself in sys.argv[0], so the first of args is sys.argv[1] in the
  // snippets.
  std::vector<std::string> argv = {kPython, "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  return must_run(argv).out;
}

std::vector<float> read_f32(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops an incomplete float at the end: 10 bytes give 2 samples. A file that cannot
  // be opened gives an empty vector.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

void write_f32(const fs::path& path, const std::vector<float>& samples) {
  // The stream closes when the function returns, so the data is in the file before a tool started
  // afterwards opens it.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

Audio read_with_soundfile(const fs::path& path) {
  test_support::TempDir dir;
  const auto raw = dir / "out.f32";
  const std::string out = python(
      "import sys, soundfile as sf\n"
      "d, r = sf.read(sys.argv[1], dtype='float32', always_2d=True)\n"
      "d.tofile(sys.argv[2])\n"
      "print(r, d.shape[1])\n",
      {path.string(), raw.string()});
  Audio audio;
  // Reads in the order the script prints, rate and then channels. always_2d keeps d.shape[1] valid
  // for mono files.
  std::istringstream(out) >> audio.rate >> audio.channels;
  audio.samples = read_f32(raw);
  return audio;
}

std::vector<std::int32_t> read_ints_with_soundfile(const fs::path& path) {
  test_support::TempDir dir;
  const auto raw = dir / "out.i32";
  python(
      "import sys, soundfile as sf\n"
      "d, r = sf.read(sys.argv[1], dtype='int32', always_2d=True)\n"
      "d.tofile(sys.argv[2])\n",
      {path.string(), raw.string()});
  auto bytes = read_bytes(raw);
  std::vector<std::int32_t> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// The sample count must be a multiple of the channel count, or numpy's reshape raises an error and
// the test fails.
void write_float_wav(const fs::path& path, const Audio& audio) {
  test_support::TempDir dir;
  const auto raw = dir / "in.f32";
  write_f32(raw, audio.samples);
  python(
      "import sys, numpy as np, soundfile as sf\n"
      "d = np.fromfile(sys.argv[1], dtype='<f4').reshape(-1, int(sys.argv[3]))\n"
      "sf.write(sys.argv[2], d, int(sys.argv[4]), subtype='FLOAT')\n",
      {raw.string(), path.string(), std::to_string(audio.channels), std::to_string(audio.rate)});
}

// The phase is computed from the frame number, not accumulated, so equal times give equal values
// at different rates. At 48000 Hz, frame 12 of a 1000 Hz tone is a quarter period in and equals
// the amplitude.
Audio sine(std::uint32_t rate, std::size_t frames, std::vector<double> freqs, double amplitude) {
  Audio a;
  a.rate = rate;
  a.channels = static_cast<unsigned>(freqs.size());
  a.samples.resize(frames * a.channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < a.channels; ++c)
      a.samples[f * a.channels + c] =
          static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freqs[c] * static_cast<double>(f) / rate));
  return a;
}

}  // namespace dozozuva_test
