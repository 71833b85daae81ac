#pragma once
// Helpers for the conversion engine's tests: fixtures made by sox and ffmpeg
// at test time, and reading audio back through independent tools (libsndfile
// via python3-soundfile, sox, ffprobe).

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/files.h"
#include "test_support/process.h"
#include "velmora/dozozuva/encode/encoder.h"

namespace dozozuva_test {

// Debian's interpreter, which has numpy, scipy, soundfile and mutagen.
inline constexpr const char* kPython = "/usr/bin/python3";

// Runs a tool; fails the current test (and returns its output anyway) when it
// exits with a non-zero status.
test_support::ProcessResult must_run(const std::vector<std::string>& argv);

// Runs a Python snippet with arguments; stdout is returned.
std::string python(const std::string& code, const std::vector<std::string>& args = {});

struct Audio {
  std::vector<float> samples;  // interleaved
  std::uint32_t rate = 0;
  unsigned channels = 0;
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Decoded by libsndfile (python3-soundfile), as float32.
Audio read_with_soundfile(const std::filesystem::path& path);
// Integer samples as stored, read by libsndfile (dtype int32: left-aligned).
std::vector<std::int32_t> read_ints_with_soundfile(const std::filesystem::path& path);

// Raw little-endian float32 files.
std::vector<float> read_f32(const std::filesystem::path& path);
void write_f32(const std::filesystem::path& path, const std::vector<float>& samples);
using test_support::read_bytes;

// A float WAV written by libsndfile from the samples.
void write_float_wav(const std::filesystem::path& path, const Audio& audio);

// A collecting byte sink.
class MemorySink final : public velmora::dozozuva::encode::ByteSink {
 public:
  common::Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    ++writes;
    data.insert(data.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> data;
  int writes = 0;
};

// Interleaved sine waves, one frequency per channel.
Audio sine(std::uint32_t rate, std::size_t frames, std::vector<double> freqs, double amplitude = 0.5);

}  // namespace dozozuva_test
