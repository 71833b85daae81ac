/*
 * Writes stereo 32-bit float WAV files as a stream whose length is not known at the start.
 * Creating a writer puts down a header with both size fields zero, each write appends samples and
 * counts their bytes, and finish goes back to fill in the sizes and closes the file. Without
 * finish the sizes stay zero.
 */
#include "velmora/audio/float_wav_writer.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

namespace velmora::audio {

namespace {

static_assert(std::endian::native == std::endian::little, "samples are written as they lie in memory");

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::array<std::uint8_t, kFloatWavHeaderSize> header(std::uint32_t rate) {
  std::array<std::uint8_t, kFloatWavHeaderSize> h{};
  std::memcpy(h.data(), "RIFF", 4);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  // The format chunk has 40 bytes. Two channels of 4 bytes make 8 bytes a frame, so 44100 Hz
  // states 352800 bytes per second.
  put32(h.data() + 16, 40);
  put16(h.data() + 20, 0xFFFE);
  put16(h.data() + 22, 2);
  put32(h.data() + 24, rate);
  put32(h.data() + 28, rate * 8);
  put16(h.data() + 32, 8);
  put16(h.data() + 34, 32);
  put16(h.data() + 36, 22);
  put16(h.data() + 38, 32);
  put32(h.data() + 40, 3);
  constexpr std::uint8_t kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::memcpy(h.data() + 44, kFloatGuid, 16);
  std::memcpy(h.data() + 60, "data", 4);
  return h;
}

// Reads errno, so it must run directly after the call that failed.
common::Error system_error() { return common::Error{"io", std::strerror(errno)}; }

}  // namespace

FloatWavWriter::FloatWavWriter(FloatWavWriter&&) noexcept = default;
FloatWavWriter& FloatWavWriter::operator=(FloatWavWriter&&) noexcept = default;
FloatWavWriter::~FloatWavWriter() = default;

common::Result<FloatWavWriter> FloatWavWriter::create(const std::filesystem::path& path, std::uint32_t sample_rate) {
  std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "wbe"));
  if (!file) return common::fail(system_error());
  const auto h = header(sample_rate);
  if (std::fwrite(h.data(), 1, h.size(), file.get()) != h.size()) return common::fail(system_error());
  return FloatWavWriter(std::move(file));
}

common::Result<void> FloatWavWriter::write(std::span<const float> samples) {
  if (!file_) return common::fail(std::strerror(EBADF), "io");
  const std::uint64_t bytes = static_cast<std::uint64_t>(samples.size()) * 4;
  // Checked before anything is written, so a refused block leaves the file and the count as they
  // were.
  if (data_bytes_ + bytes > kFloatWavMaxDataBytes) return common::fail(std::string(kTooLarge), "too_large");
  if (!samples.empty() && std::fwrite(samples.data(), 4, samples.size(), file_.get()) != samples.size()) {
    return common::fail(system_error());
  }
  data_bytes_ += bytes;
  return {};
}

// Works once: after the close, further calls to this or write fail with EBADF.
common::Result<void> FloatWavWriter::finish() {
  if (!file_) return common::fail(std::strerror(EBADF), "io");
  std::uint8_t size[4];
  // The RIFF size leaves out its own tag and size field, the first 8 bytes.
  put32(size, static_cast<std::uint32_t>(data_bytes_ + kFloatWavHeaderSize - 8));
  if (std::fseek(file_.get(), 4, SEEK_SET) != 0 || std::fwrite(size, 1, 4, file_.get()) != 4) {
    return common::fail(system_error());
  }
  put32(size, static_cast<std::uint32_t>(data_bytes_));
  if (std::fseek(file_.get(), 64, SEEK_SET) != 0 || std::fwrite(size, 1, 4, file_.get()) != 4) {
    return common::fail(system_error());
  }
  // Released first, so that the handle is not closed twice. Closing flushes buffered data, so a
  // full disk may show only here.
  if (std::fclose(file_.release()) != 0) return common::fail(system_error());
  // Samples come in left and right pairs; 12 bytes are 3 samples, which is an error although the
  // file is already closed.
  if ((data_bytes_ / 4) % 2 != 0) return common::fail(std::string(kOddSampleCount), "odd_sample_count");
  return {};
}

}  // namespace velmora::audio
