#pragma once
// Stem files: 32-bit float stereo WAV with the 68-byte WAVE_FORMAT_EXTENSIBLE
// header (format chunk of 40 bytes, valid bits 32, channel mask 3, the IEEE
// float sub-format), no "fact" chunk and nothing after the samples. The two
// size fields hold 0 until `finish` writes them.
//
//   auto file = FloatWavWriter::create(path, 44100);
//   file->write(interleaved);        // as often as needed
//   file->finish();
//
// Errors carry the system's text ("No such file or directory"), or the
// writer's own texts below. Blocking file work.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.h"

namespace velmora::audio {

inline constexpr std::size_t kFloatWavHeaderSize = 68;
// The most sample bytes the 32-bit size fields can describe.
inline constexpr std::uint64_t kFloatWavMaxDataBytes = 0xFFFFFFFFull - (kFloatWavHeaderSize - 8);

inline constexpr std::string_view kOddSampleCount =
    "The number of samples written is not a multiple of the number of channels.";
inline constexpr std::string_view kTooLarge = "The audio data does not fit in a WAV file (more than 4 GiB).";

class FloatWavWriter {
 public:
  // Creates (or truncates) the file and writes the header with both sizes 0.
  static common::Result<FloatWavWriter> create(const std::filesystem::path& path, std::uint32_t sample_rate);
  FloatWavWriter(FloatWavWriter&&) noexcept;
  FloatWavWriter& operator=(FloatWavWriter&&) noexcept;
  ~FloatWavWriter();  // closes the file as it stands when `finish` was not called

  // Appends samples as little-endian 32-bit floats, unclamped. Fails with
  // kTooLarge (nothing written) when the data would outgrow the size fields.
  common::Result<void> write(std::span<const float> samples);

  // Writes both size fields and closes the file; then fails with
  // kOddSampleCount when the samples do not make whole stereo frames.
  common::Result<void> finish();

  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  explicit FloatWavWriter(std::unique_ptr<std::FILE, Close> file) : file_(std::move(file)) {}
  std::unique_ptr<std::FILE, Close> file_;
  std::uint64_t data_bytes_ = 0;
};

}  // namespace velmora::audio
