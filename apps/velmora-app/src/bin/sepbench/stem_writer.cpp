#include "stem_writer.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace velmora::app::sepbench {
namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::array<std::uint8_t, kStemHeaderSize> header() {
  std::array<std::uint8_t, kStemHeaderSize> h{};
  std::memcpy(h.data(), "RIFF", 4);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(h.data() + 16, 40);
  put16(h.data() + 20, 0xFFFE);
  put16(h.data() + 22, 2);
  put32(h.data() + 24, 44100);
  put32(h.data() + 28, 44100 * 2 * 4);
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

common::Error io_error(std::string_view what) {
  return common::Error{"io", fmt::format("{}: {}", what, std::strerror(errno))};
}

}  // namespace

common::Result<void> write_stem_file(const std::filesystem::path& path,
                                     const ovri::quib::music::tessel::engine::bsroformer::StemSignal& stem) {
  FilePtr file(std::fopen(path.c_str(), "wb"));
  if (!file) return common::fail(io_error("cannot create"));
  const auto h = header();
  if (std::fwrite(h.data(), 1, h.size(), file.get()) != h.size()) return common::fail(io_error("cannot write"));

  std::uint64_t data_size = 0;
  std::vector<float> block;
  constexpr std::size_t kBlockFrames = 4096;
  for (std::size_t start = 0; start < stem.frames; start += kBlockFrames) {
    const std::size_t n = std::min(kBlockFrames, stem.frames - start);
    block.resize(n * stem.channels);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < stem.channels; ++c)
        block[i * stem.channels + c] = stem.samples[c * stem.frames + start + i];
    if (std::fwrite(block.data(), sizeof(float), block.size(), file.get()) != block.size()) {
      return common::fail(io_error("cannot write"));
    }
    data_size += block.size() * sizeof(float);
  }
  // The sizes must fit the 32-bit fields, and the data must hold whole frames
  // of the header's two channels.
  if (data_size > 0xFFFFFFFFull - 60) return common::fail("data too large for a WAV file", "io");
  if ((data_size / 4) % 2 != 0) return common::fail("the data does not hold whole stereo frames", "io");
  std::uint8_t size[4];
  put32(size, static_cast<std::uint32_t>(60 + data_size));
  if (std::fseek(file.get(), 4, SEEK_SET) != 0 || std::fwrite(size, 1, 4, file.get()) != 4) {
    return common::fail(io_error("cannot finalise"));
  }
  put32(size, static_cast<std::uint32_t>(data_size));
  if (std::fseek(file.get(), 64, SEEK_SET) != 0 || std::fwrite(size, 1, 4, file.get()) != 4) {
    return common::fail(io_error("cannot finalise"));
  }
  if (std::fclose(file.release()) != 0) return common::fail(io_error("cannot finalise"));
  return {};
}

}  // namespace velmora::app::sepbench
