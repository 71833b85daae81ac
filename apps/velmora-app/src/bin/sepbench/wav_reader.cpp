/*
 * Reads a WAV file into memory, walks its chunks up to the audio data, and converts that data to
 * floats. open_wav yields the layout and the raw bytes, which read_samples then decodes. Reads go
 * through a bounds-checked cursor that throws when the bytes run out, and open_wav turns that into
 * an ordinary error. A data chunk cut short passes open_wav and is reported by read_samples.
 */
#include "wav_reader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace velmora::app::sepbench {
namespace {

constexpr std::string_view kShortRead = "Failed to read enough bytes.";
constexpr std::string_view kUnsupported = "The wave format of the file is not supported.";

// KSDATAFORMAT_SUBTYPE_PCM and KSDATAFORMAT_SUBTYPE_IEEE_FLOAT.
constexpr std::uint8_t kSubtypePcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint8_t kSubtypeFloat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Thrown by Cursor and caught in open_wav; it lets the parser read field after field without
// testing each one.
struct ShortRead {};

// A forward-only view of the bytes, which must outlive it. pos_ never passes the end, because each
// move is preceded by need().
class Cursor {
 public:
  explicit Cursor(const std::vector<std::byte>& bytes) : bytes_(bytes) {}
  void need(std::size_t n) const {
    // Subtracting can't wrap, as pos_ is at most the size; adding a large n to pos_ could.
    if (bytes_.size() - pos_ < n) throw ShortRead{};
  }
  std::uint16_t u16() {
    need(2);
    // Low byte first: 0x44 0xAC reads as 0xAC44, which is 44100.
    const auto v = static_cast<std::uint16_t>(b(0) | (b(1) << 8));
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    need(4);
    const std::uint32_t v = b(0) | (b(1) << 8) | (b(2) << 16) | (static_cast<std::uint32_t>(b(3)) << 24);
    pos_ += 4;
    return v;
  }
  std::string tag() {
    need(4);
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), 4);
    pos_ += 4;
    return s;
  }
  void read(std::uint8_t* out, std::size_t n) {
    need(n);
    std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
  }
  void skip(std::size_t n) {
    need(n);
    pos_ += n;
  }
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  // Unchecked: the caller must have called need() for the bytes it asks for.
  std::uint32_t b(std::size_t i) const { return std::to_integer<std::uint32_t>(bytes_[pos_ + i]); }
  const std::vector<std::byte>& bytes_;
  std::size_t pos_ = 0;
};

common::Result<WavLayout> read_fmt_chunk(Cursor& in, std::uint32_t len) {
  // The fields common to the accepted formats take 16 bytes.
  if (len < 16) return common::fail("invalid fmt chunk size");
  const std::uint16_t format_tag = in.u16();
  const std::uint16_t channels = in.u16();
  const std::uint32_t rate = in.u32();
  const std::uint32_t byte_rate = in.u32();
  const std::uint16_t block_align = in.u16();
  const std::uint16_t bits = in.u16();
  if (channels == 0) return common::fail("file contains zero channels");
  // The stored width of one sample: a block of 6 bytes with 2 channels gives 3.
  const auto bytes_per_sample = static_cast<std::uint16_t>(block_align / channels);
  // The stored width may exceed the sample bits, as with 24 bits in 4 bytes, but 24 bits in 2
  // bytes are refused.
  if (bits > static_cast<std::uint32_t>(bytes_per_sample) * 8)
    return common::fail("sample bits exceeds size of sample");
  // Multiplied in 64 bits, since a 16-bit block size times a 32-bit rate can exceed 32 bits.
  // Blocks of 4 bytes at 44100 Hz need a byte rate of 176400.
  if (static_cast<std::uint64_t>(byte_rate) != static_cast<std::uint64_t>(block_align) * rate) {
    return common::fail("inconsistent fmt chunk");
  }
  if (bits % 8 != 0) return common::fail("bits per sample is not a multiple of 8");
  // With this and the width test above, bytes_per_sample is at least 1, so later divisions by it
  // are sound.
  if (bits == 0) return common::fail("bits per sample is 0");

  WavLayout layout{.channels = channels,
               .sample_rate = rate,
               .format = SampleFormat::Int,
               .bits_per_sample = bits,
               .bytes_per_sample = bytes_per_sample};
  switch (format_tag) {
    case 1: {
      if (len != 16 && len != 18 && len != 40) return common::fail("unexpected fmt chunk size");
      if (len != 16) {
        (void)in.u16();  // cbSize, meaningless for integer PCM
        if (bits != 8 && bits != 16 && bits != 24) return common::fail("bits per sample is not 8 or 16");
      }
      // 16 common bytes, the 2-byte size field and these 22 make up the 40.
      if (len == 40) in.skip(22);
      break;
    }
    case 3: {
      if (len != 16 && len != 18) return common::fail("unexpected fmt chunk size");
      if (len == 18 && in.u16() != 0) return common::fail("unexpected WAVEFORMATEX size");
      if (bits != 32) return common::fail("bits per sample is not 32");
      layout.format = SampleFormat::Float;
      break;
    }
    case 0xFFFE: {
      if (len < 40) return common::fail("unexpected fmt chunk size");
      // The extension is 2 bytes of valid bits, 4 of channel mask and 16 of subformat, 22 in all.
      if (in.u16() != 22) return common::fail("unexpected WAVEFORMATEXTENSIBLE size");
      const std::uint16_t valid_bits = in.u16();
      (void)in.u32();  // channel mask
      std::uint8_t subformat[16];
      in.read(subformat, 16);
      if (std::memcmp(subformat, kSubtypePcm, 16) == 0) {
        layout.format = SampleFormat::Int;
      } else if (std::memcmp(subformat, kSubtypeFloat, 16) == 0) {
        layout.format = SampleFormat::Float;
      } else {
        return common::fail(std::string(kUnsupported));
      }
      // Valid bits replace the container's bits while the stored width stays: 24 valid bits in 32
      // become 24 bits in 4 bytes, a pair read_samples has its own branch for. Zero keeps the
      // declared bits.
      if (valid_bits > 0) layout.bits_per_sample = valid_bits;
      if (len > 40) in.skip(len - 40);
      break;
    }
    default:
      return common::fail(std::string(kUnsupported));
  }
  return layout;
}

common::Result<WavFile> parse(const std::vector<std::byte>& bytes) {
  Cursor in(bytes);
  if (in.tag() != "RIFF") return common::fail("no RIFF tag found");
  (void)in.u32();
  if (in.tag() != "WAVE") return common::fail("no WAVE tag found");
  std::optional<WavLayout> layout;
  // Left by a return, or by ShortRead when the bytes end before a data chunk is found. Chunks
  // after the data are not looked at.
  for (;;) {
    const std::string id = in.tag();
    const std::uint32_t len = in.u32();
    if (id == "fmt ") {
      const std::size_t before = in.pos();
      auto fmt = read_fmt_chunk(in, len);
      if (!fmt) return common::fail(fmt.error());
      layout = *fmt;
      // A chunk longer than what was read: skip the rest (and the pad byte).
      const std::size_t used = in.pos() - before;
      if (len > used) in.skip(len - used);
      // Chunks are padded to an even length, so 25 bytes take up 26. A missing pad byte at the
      // very end of the file is accepted.
      if (len % 2 != 0 && in.left() > 0) in.skip(1);
    } else if (id == "data") {
      // The layout is needed to check the data length, so the fmt chunk must come first.
      if (!layout) return common::fail("missing fmt chunk");
      const std::uint32_t samples = len / layout->bytes_per_sample;
      // Ten bytes of 3-byte samples hold 3 whole samples, 9 bytes, and are refused.
      if (static_cast<std::uint64_t>(samples) * layout->bytes_per_sample != len) {
        return common::fail("data chunk length is not a multiple of sample size");
      }
      if (samples % layout->channels != 0) return common::fail("invalid data chunk length");
      // data_len keeps the stated length while data gets the bytes present: a chunk stating 1000
      // bytes with 600 left in the file gives 1000 and 600. read_samples relies on that difference
      // to notice the cut.
      WavFile file{.layout = *layout, .data_len = len, .data = {}};
      const std::size_t have = std::min<std::size_t>(len, in.left());
      const auto* start = bytes.data() + in.pos();
      file.data.assign(start, start + have);
      return file;
    } else {
      // "fact" and every other chunk: skipped with its pad byte.
      in.skip(len);
      if (len % 2 != 0 && in.left() > 0) in.skip(1);
    }
  }
}

}  // namespace

common::Result<WavFile> open_wav(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return common::fail(std::strerror(errno), "io");
  std::vector<char> chars((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return common::fail(std::strerror(errno), "io");
  std::vector<std::byte> bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  try {
    return parse(bytes);
  } catch (const ShortRead&) {
    return common::fail(std::string(kShortRead));
  }
}

common::Result<std::vector<float>> read_samples(const WavFile& wav) {
  const auto& s = wav.layout;
  const std::size_t width = s.bytes_per_sample;
  const std::size_t count = wav.data_len / width;
  // The pairs of stored width and sample bits that the loop below can decode.
  const bool fits = s.format == SampleFormat::Float
                        ? (width == 4 && s.bits_per_sample == 32)
                        : ((width == 1 && s.bits_per_sample == 8) || (width == 2 && s.bits_per_sample == 16) ||
                           (width == 3 && s.bits_per_sample == 24) || (width == 4 && s.bits_per_sample == 24) ||
                           (width == 4 && s.bits_per_sample == 32));
  // With no samples there is nothing to decode, so an unsupported pair then gives an empty list.
  if (!fits && count > 0) return common::fail(std::string(kUnsupported));

  std::vector<float> out;
  out.reserve(count);
  // Maps full scale to 1.0: for 16 bits the factor is 2^-15, so -32768 becomes -1.0 and 16384
  // becomes 0.5.
  const float scale = s.format == SampleFormat::Int ? std::ldexp(1.0f, -(s.bits_per_sample - 1)) : 1.0f;
  for (std::size_t i = 0; i < count; ++i) {
    // With 600 of 1000 bytes present and 2-byte samples, i = 300 needs 602 bytes and fails; the
    // 300 samples already converted are dropped.
    if ((i + 1) * width > wav.data.size()) return common::fail(std::string(kShortRead));
    const auto* p = reinterpret_cast<const std::uint8_t*>(wav.data.data()) + i * width;
    if (s.format == SampleFormat::Float) {
      float f;
      std::memcpy(&f, p, 4);
      out.push_back(f);
      continue;
    }
    std::int32_t v = 0;
    switch (width) {
      case 1:
        // 8-bit WAV samples are unsigned with silence at 128, so 0 becomes -128 and then -1.0.
        v = static_cast<std::int32_t>(p[0]) - 128;
        break;
      case 2:
        v = static_cast<std::int16_t>(p[0] | (p[1] << 8));
        break;
      case 3:
        // Moving the value up 8 bits puts its sign bit at the top, and the signed shift back
        // spreads it: FF FF FF becomes -1 rather than 16777215.
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >> 8;
        break;
      default:
        if (s.bits_per_sample == 24) {
          // The sample is taken from the low three bytes; the fourth is ignored.
          v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >> 8;
        } else {
          v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                        (static_cast<std::uint32_t>(p[2]) << 16) |
                                        (static_cast<std::uint32_t>(p[3]) << 24));
        }
    }
    // A float can't hold 32 bits exactly, so 2147483647 rounds up and comes out as 1.0.
    out.push_back(static_cast<float>(v) * scale);
  }
  return out;
}

}  // namespace velmora::app::sepbench
