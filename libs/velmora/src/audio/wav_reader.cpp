#include "velmora/audio/wav_reader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "common/regular_file.h"

namespace velmora::audio {
namespace {

// KSDATAFORMAT_SUBTYPE_PCM and KSDATAFORMAT_SUBTYPE_IEEE_FLOAT.
constexpr std::uint8_t kSubtypePcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint8_t kSubtypeFloat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Thrown inside the header parser only, caught at this file's border.
struct ShortRead {};
struct ReadFailed {
  int errno_value;
};

// Where the bytes come from: a file read in blocks, or memory.
class Source {
 public:
  virtual ~Source() = default;
  // Up to `n` bytes; fewer only at the end. Throws ReadFailed on an error.
  virtual std::size_t read(std::uint8_t* out, std::size_t n) = 0;
  // Moves ahead by `n` bytes; false when that passes the end.
  virtual bool skip(std::uint64_t n) = 0;
  // Moves back to an earlier position. Throws ReadFailed on an error.
  virtual void back_to(std::uint64_t position) = 0;
  virtual std::uint64_t position() const = 0;
  virtual std::uint64_t size() const = 0;
  std::uint64_t left() const { return size() > position() ? size() - position() : 0; }
};

class SpanSource final : public Source {
 public:
  explicit SpanSource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::size_t read(std::uint8_t* out, std::size_t n) override {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left()));
    if (take > 0) std::memcpy(out, bytes_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  bool skip(std::uint64_t n) override {
    if (n > left()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  void back_to(std::uint64_t position) override {
    pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(position, pos_));
  }
  std::uint64_t position() const override { return pos_; }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::span<const std::byte> bytes_;
  std::size_t pos_ = 0;
};

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class FileSource final : public Source {
 public:
  static common::Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path) {
    // Only a regular file: a FIFO would hold the open (and every read) for ever.
    auto opened = common::open_regular_file(path);
    if (!opened) return common::fail(opened.error().text(), "io");
    std::unique_ptr<std::FILE, FileClose> file(::fdopen(opened->fd.get(), "rb"));
    if (!file) return common::fail(std::strerror(errno), "io");
    opened->fd.release();  // the stream owns it now
    auto source = std::unique_ptr<FileSource>(new FileSource(std::move(file)));
    source->size_ = opened->size;
    return source;
  }

  std::size_t read(std::uint8_t* out, std::size_t n) override {
    const std::size_t got = std::fread(out, 1, n, file_.get());
    pos_ += got;
    if (got < n && std::ferror(file_.get())) throw ReadFailed{errno != 0 ? errno : EIO};
    return got;
  }
  bool skip(std::uint64_t n) override {
    if (n > left()) return false;
    if (::fseeko(file_.get(), static_cast<off_t>(pos_ + n), SEEK_SET) != 0) throw ReadFailed{errno};
    pos_ += n;
    return true;
  }
  void back_to(std::uint64_t position) override {
    if (position >= pos_) return;
    if (::fseeko(file_.get(), static_cast<off_t>(position), SEEK_SET) != 0) throw ReadFailed{errno};
    pos_ = position;
  }
  std::uint64_t position() const override { return pos_; }
  std::uint64_t size() const override { return size_; }

 private:
  explicit FileSource(std::unique_ptr<std::FILE, FileClose> file) : file_(std::move(file)) {}
  std::unique_ptr<std::FILE, FileClose> file_;
  std::uint64_t pos_ = 0;
  std::uint64_t size_ = 0;
};

// Little-endian fields of the header; a missing byte throws ShortRead.
class Cursor {
 public:
  explicit Cursor(Source& source) : source_(source) {}
  void bytes(std::uint8_t* out, std::size_t n) {
    if (source_.read(out, n) != n) throw ShortRead{};
  }
  std::uint16_t u16() {
    std::uint8_t b[2];
    bytes(b, 2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }
  std::uint32_t u32() {
    std::uint8_t b[4];
    bytes(b, 4);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }
  std::string tag() {
    std::uint8_t b[4];
    bytes(b, 4);
    return std::string(reinterpret_cast<const char*>(b), 4);
  }
  void skip(std::uint64_t n) {
    if (!source_.skip(n)) throw ShortRead{};
  }
  // Skips the pad byte after an odd-sized chunk, when the file has one.
  void skip_pad(std::uint32_t len) {
    if (len % 2 != 0 && source_.left() > 0) skip(1);
  }
  std::uint64_t position() const { return source_.position(); }
  std::uint64_t left() const { return source_.left(); }
  // True when the next bytes read as a chunk's header (an id of four
  // printable characters and a length); the position stays where it was.
  bool chunk_header_follows() {
    const std::uint64_t at = source_.position();
    std::uint8_t header[8];
    const bool whole = source_.read(header, sizeof header) == sizeof header;
    source_.back_to(at);
    return whole && std::all_of(header, header + 4, [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
  }

 private:
  Source& source_;
};

common::Result<WavLayout> read_fmt_chunk(Cursor& in, std::uint32_t len) {
  if (len < 16) return common::fail("invalid fmt chunk size");
  const std::uint16_t format_tag = in.u16();
  const std::uint16_t channels = in.u16();
  const std::uint32_t rate = in.u32();
  const std::uint32_t byte_rate = in.u32();
  const std::uint16_t block_align = in.u16();
  const std::uint16_t bits = in.u16();
  if (channels == 0) return common::fail(std::string(kZeroChannels), std::string(kZeroChannelsKind));
  const auto bytes_per_sample = static_cast<std::uint16_t>(block_align / channels);
  if (bits > static_cast<std::uint32_t>(bytes_per_sample) * 8)
    return common::fail("sample bits exceeds size of sample");
  if (static_cast<std::uint64_t>(byte_rate) != static_cast<std::uint64_t>(block_align) * rate) {
    return common::fail("inconsistent fmt chunk");
  }
  if (bits % 8 != 0) return common::fail("bits per sample is not a multiple of 8");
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
      if (in.u16() != 22) return common::fail("unexpected WAVEFORMATEXTENSIBLE size");
      const std::uint16_t valid_bits = in.u16();
      layout.channel_mask = in.u32();
      std::uint8_t subformat[16];
      in.bytes(subformat, 16);
      if (std::memcmp(subformat, kSubtypePcm, 16) == 0) {
        layout.format = SampleFormat::Int;
      } else if (std::memcmp(subformat, kSubtypeFloat, 16) == 0) {
        layout.format = SampleFormat::Float;
      } else {
        return common::fail(std::string(kUnsupported));
      }
      if (valid_bits > 0) layout.bits_per_sample = valid_bits;
      break;
    }
    default:
      return common::fail(std::string(kUnsupported));
  }
  return layout;
}

common::Result<WavInfo> parse_header(Source& source) {
  Cursor in(source);
  if (in.tag() != "RIFF") return common::fail("no RIFF tag found");
  const std::uint32_t riff_size = in.u32();  // wrong in streamed files
  if (in.tag() != "WAVE") return common::fail("no WAVE tag found");
  // Where the RIFF size says the file ends, when it was ever filled in.
  const bool riff_unfinished = riff_size == 0 || riff_size == kStreamedDataSize;
  const std::uint64_t riff_end = std::uint64_t{riff_size} + 8;
  std::optional<WavLayout> layout;
  // A bounded walk: a file of very many chunks is refused, not walked for ever.
  for (std::size_t chunks = 0;; ++chunks) {
    if (chunks >= kMaxChunks) return common::fail(std::string(kTooManyChunks), std::string(kTooManyChunksKind));
    const std::string id = in.tag();
    const std::uint32_t len = in.u32();
    if (id == "fmt ") {
      const std::uint64_t before = in.position();
      auto fmt = read_fmt_chunk(in, len);
      if (!fmt) return common::fail(fmt.error().message, fmt.error().kind);
      layout = *fmt;
      // A chunk longer than what was read: skip the rest (and the pad byte).
      const std::uint64_t used = in.position() - before;
      if (len > used) in.skip(len - used);
      in.skip_pad(len);
    } else if (id == "data") {
      if (!layout) return common::fail("missing fmt chunk");
      WavInfo info{.layout = *layout, .data_offset = in.position(), .declared_bytes = len};
      // A size never filled in (0xFFFFFFFF, or 0 in a file that was never
      // finished: its RIFF size is 0 or 0xFFFFFFFF too, or nothing follows
      // the data chunk): the samples run to the end of the file. A finished
      // empty file whose tag chunk follows its data has no samples.
      info.streamed = len == kStreamedDataSize ||
                      (len == 0 && (riff_unfinished || riff_end <= in.position() || !in.chunk_header_follows()));
      if (info.streamed) {
        info.present_bytes = in.left();
        return info;
      }
      const std::uint32_t samples = len / layout->bytes_per_sample;
      if (static_cast<std::uint64_t>(samples) * layout->bytes_per_sample != len) {
        return common::fail("data chunk length is not a multiple of sample size");
      }
      if (samples % layout->channels != 0) return common::fail("invalid data chunk length");
      info.present_bytes = std::min<std::uint64_t>(len, in.left());
      return info;
    } else {
      // "fact" and every other chunk: skipped with its pad byte.
      in.skip(len);
      in.skip_pad(len);
    }
  }
}

// Turns the bytes of one sample into a float.
class SampleConverter {
 public:
  explicit SampleConverter(const WavLayout& layout)
      : width_(layout.bytes_per_sample),
        float_(layout.format == SampleFormat::Float),
        shift_(float_ ? 0 : 32 - layout.bits_per_sample),
        scale_(float_ ? 1.0f : std::ldexp(1.0f, -(layout.bits_per_sample - 1))) {}

  float operator()(const std::uint8_t* p) const {
    if (float_) {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    if (width_ == 1) return static_cast<float>(static_cast<std::int32_t>(p[0]) - 128) * scale_;
    // The container's bytes, left-justified in 32 bits: a narrower sample sits
    // in the high bytes, so an arithmetic shift brings it down with its sign.
    std::uint32_t u = 0;
    for (std::size_t i = 0; i < width_; ++i) u |= static_cast<std::uint32_t>(p[i]) << (8 * (4 - width_ + i));
    const auto v = static_cast<std::int32_t>(u) >> shift_;
    return static_cast<float>(v) * scale_;
  }

 private:
  std::size_t width_;
  bool float_;
  int shift_;
  float scale_;
};

common::Result<WavAudio> read_samples(Source& source, const WavInfo& info, WavReadMode mode) {
  const WavLayout& layout = info.layout;
  const std::size_t width = layout.bytes_per_sample;
  const std::size_t channels = layout.channels;
  WavAudio audio{.layout = layout, .samples = {}};

  std::uint64_t count = 0;    // samples to deliver
  std::uint64_t to_read = 0;  // bytes to read from the data
  if (mode == WavReadMode::Strict) {
    const std::uint64_t wanted = info.streamed ? info.present_bytes : info.declared_bytes;
    count = wanted / width;
    if (count > 0 && !samples_convertible(layout)) return common::fail(std::string(kUnsupported), "unsupported");
    if (info.present_bytes < wanted || count * width != wanted || count % channels != 0) {
      return common::fail(std::string(kShortRead));
    }
    to_read = wanted;
  } else {
    if (!samples_convertible(layout)) return common::fail(std::string(kUnsupported), "unsupported");
    const std::uint64_t whole = info.present_bytes / width;
    count = (whole + channels - 1) / channels * channels;  // the last frame completed with 0.0
    to_read = whole * width;
  }

  try {
    audio.samples.assign(static_cast<std::size_t>(count), 0.0f);
  } catch (const std::bad_alloc&) {
    return common::fail("Not enough memory to read the samples", "memory");
  } catch (const std::length_error&) {
    return common::fail("Not enough memory to read the samples", "memory");
  }
  if (!source.skip(info.data_offset - source.position())) return common::fail(std::string(kShortRead));

  const SampleConverter convert(layout);
  constexpr std::size_t kBlockSamples = 16384;
  std::vector<std::uint8_t> block(kBlockSamples * width);
  std::uint64_t done = 0;  // samples converted
  while (done * width < to_read) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), to_read - done * width));
    std::size_t got = 0;
    try {
      got = source.read(block.data(), want);
    } catch (const ReadFailed& e) {
      if (mode == WavReadMode::Strict) return common::fail(std::strerror(e.errno_value), "io");
      got = 0;
    }
    const std::size_t whole = got / width;
    float* out = audio.samples.data() + done;
    for (std::size_t i = 0; i < whole; ++i) out[i] = convert(block.data() + i * width);
    done += whole;
    if (got < want) {
      // The file ended or failed early (it changed since the header was read).
      if (mode == WavReadMode::Strict) return common::fail(std::string(kShortRead));
      audio.samples.resize(static_cast<std::size_t>((done + channels - 1) / channels * channels));
      break;
    }
  }
  return audio;
}

common::Result<WavInfo> parse_guarded(Source& source) {
  try {
    return parse_header(source);
  } catch (const ShortRead&) {
    return common::fail(std::string(kShortRead));
  } catch (const ReadFailed& e) {
    return common::fail(std::strerror(e.errno_value), "io");
  }
}

common::Result<WavAudio> read_guarded(Source& source, WavReadMode mode) {
  auto info = parse_guarded(source);
  if (!info) return common::fail(info.error().message, info.error().kind);
  try {
    return read_samples(source, *info, mode);
  } catch (const ReadFailed& e) {
    return common::fail(std::strerror(e.errno_value), "io");
  }
}

}  // namespace

std::uint64_t WavInfo::present_frames() const {
  const std::uint64_t frame = static_cast<std::uint64_t>(layout.bytes_per_sample) * layout.channels;
  return frame == 0 ? 0 : present_bytes / frame;
}

bool samples_convertible(const WavLayout& layout) {
  const unsigned width = layout.bytes_per_sample;
  const unsigned bits = layout.bits_per_sample;
  if (layout.format == SampleFormat::Float) return width == 4 && bits == 32;
  if (width == 1) return bits == 8;
  return width >= 2 && width <= 4 && bits >= 1 && bits <= width * 8;
}

common::Result<WavInfo> probe_wav(const std::filesystem::path& path) {
  auto source = FileSource::open(path);
  if (!source) return common::fail(source.error().message, source.error().kind);
  return parse_guarded(**source);
}

common::Result<WavAudio> read_wav(const std::filesystem::path& path, WavReadMode mode) {
  auto source = FileSource::open(path);
  if (!source) return common::fail(source.error().message, source.error().kind);
  return read_guarded(**source, mode);
}

common::Result<WavInfo> probe_wav(std::span<const std::byte> bytes) {
  SpanSource source(bytes);
  return parse_guarded(source);
}

common::Result<WavAudio> read_wav(std::span<const std::byte> bytes, WavReadMode mode) {
  SpanSource source(bytes);
  return read_guarded(source, mode);
}

}  // namespace velmora::audio
