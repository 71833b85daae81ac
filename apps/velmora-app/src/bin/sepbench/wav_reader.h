#pragma once
// The benchmark's WAV reader: RIFF/WAVE with integer PCM, IEEE float or
// WAVE_FORMAT_EXTENSIBLE, every sample converted to 32-bit float.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::app::sepbench {

enum class SampleFormat { Int, Float };

struct WavLayout {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::Int;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t bytes_per_sample = 0;  // container size of one sample
};

// An opened file: its format and the bytes of its data chunk (which may end
// early when the file is cut short).
struct WavFile {
  WavLayout layout;
  std::uint32_t data_len = 0;   // as the header states
  std::vector<std::byte> data;  // what the file holds of it
};

// Header refusals carry the reader's texts ("no RIFF tag found", ...,
// "Failed to read enough bytes." for a file that ends inside the header).
common::Result<WavFile> open_wav(const std::filesystem::path& path);

// Every sample in file order as a float: integers divided by 2^(bits - 1)
// (8-bit samples centred first), floats unchanged. Fails with "Failed to read
// enough bytes." when the data ends early, or when the sample width does not
// fit the format.
common::Result<std::vector<float>> read_samples(const WavFile& wav);

}  // namespace velmora::app::sepbench
