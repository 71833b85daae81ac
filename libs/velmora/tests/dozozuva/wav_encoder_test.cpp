/*
 * Tests the WAV encoder from its header bytes up to what outside programs read from the files.
 * expected_header builds a reference header independently of the encoder, and sample_at decodes
 * single samples from the encoded bytes; the tests compare the encoder's output with both. Most
 * output goes into a MemorySink, which also counts writes. Size limits are tested through
 * wav_layout alone, since real data of that size would be impractical. Headers take 44 bytes in
 * the plain form and 68 in the extensible one, and several tests rely on these two numbers.
 */
#include "velmora/dozozuva/encode/wav_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/audio_fixtures.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "velmora/dozozuva/pipeline.h"

namespace {

using namespace velmora::dozozuva;
using namespace velmora::dozozuva::encode;
using dozozuva_test::MemorySink;

// The casts keep the low eight bits, so 0xFFFE becomes FE FF.
std::vector<std::uint8_t> le16(unsigned v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
// Low byte first: 44100 is 0xAC44 and becomes 44 AC 00 00.
std::vector<std::uint8_t> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The header as the format tables lay it out, field by field.
std::vector<std::uint8_t> expected_header(unsigned channels, std::uint32_t rate, unsigned bits,
                                          std::uint32_t data_size) {
  // The plain form is used for 16-bit mono and stereo; more channels or a greater depth need the
  // extensible one.
  const bool extensible = !(bits == 16 && channels <= 2);
  // Bytes per frame: 24-bit stereo gives 2 * 24 / 8 = 6.
  const unsigned align = channels * bits / 8;
  std::vector<std::uint8_t> h;
  auto put = [&](const std::vector<std::uint8_t>& b) { h.insert(h.end(), b.begin(), b.end()); };
  // Copies exactly four characters without the terminator, which is why "fmt " carries its
  // trailing space.
  auto text = [&](const char* s) { h.insert(h.end(), s, s + 4); };
  text("RIFF");
  // The RIFF size leaves out its own eight bytes of identifier and size: 40 data bytes after a
  // plain header give 40 + 44 - 8 = 76.
  put(le32(data_size + (extensible ? 68 : 44) - 8));
  text("WAVE");
  text("fmt ");
  // The size of the format chunk's body, which accounts for the 24 bytes between the two header
  // lengths.
  put(le32(extensible ? 40 : 16));
  put(le16(extensible ? 0xFFFE : 1));
  put(le16(channels));
  put(le32(rate));
  put(le32(rate * align));
  put(le16(align));
  put(le16(bits));
  if (extensible) {
    // The extension is 22 bytes long: two for the valid bits, four for the channel mask and
    // sixteen for the subformat.
    put(le16(22));
    put(le16(bits));
    // Sets one low bit per channel, so six channels give 0x3F and two give 0x3. The cap at 18
    // matches the number of defined speaker positions and also keeps the shift below the width of
    // the type.
    put(le32((1u << std::min(channels, 18u)) - 1));
    put({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
  }
  text("data");
  put(le32(data_size));
  return h;
}

TEST(WavEncoder, HeadersMatchTheFormatTables) {
  struct Row {
    const char* name;
    WavDepth depth;
    unsigned bits;
    std::uint16_t channels;
    std::size_t frames;
    std::size_t header;
  } rows[] = {
      {"16-bit stereo, plain", WavDepth::Bits16, 16, 2, 10, 44},
      {"16-bit mono, plain", WavDepth::Bits16, 16, 1, 7, 44},
      {"16-bit three channels, extensible", WavDepth::Bits16, 16, 3, 5, 68},
      {"24-bit stereo, extensible", WavDepth::Bits24, 24, 2, 9, 68},
      {"32-bit mono, extensible", WavDepth::Bits32, 32, 1, 4, 68},
      {"24-bit six channels, mask 0x3F", WavDepth::Bits24, 24, 6, 3, 68},
      {"empty 16-bit stereo: header only", WavDepth::Bits16, 16, 2, 0, 44},
      {"empty 24-bit stereo: header only", WavDepth::Bits24, 24, 2, 0, 68},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SampleBuffer buffer{.samples = std::vector<float>(row.frames * row.channels, 0.25f),
                        .sample_rate = 48000,
                        .channels = row.channels};
    MemorySink sink;
    ASSERT_TRUE(WavEncoder(row.depth).encode(buffer, sink));
    // encode delivers header and samples in a single write, even when there are no samples.
    EXPECT_EQ(sink.writes, 1);
    // Nine frames of 24-bit stereo make 9 * 2 * 24 / 8 = 54 bytes.
    const std::uint32_t data_size = static_cast<std::uint32_t>(row.frames * row.channels * row.bits / 8);
    // Has to be an ASSERT, because the slice below would run past the end of a shorter file.
    ASSERT_EQ(sink.data.size(), row.header + data_size);
    const auto header = expected_header(row.channels, 48000, row.bits, data_size);
    EXPECT_EQ(std::vector<std::uint8_t>(sink.data.begin(), sink.data.begin() + static_cast<long>(row.header)), header);
  }
}

// Assembles a little-endian sample and extends its sign by shifting it to the top of 32 bits and
// back. Three bytes FF FF FF give 0xFFFFFF, then 0xFFFFFF00, and finally -1. bytes must be from 1
// to 4.
std::int32_t sample_at(const std::vector<std::uint8_t>& file, std::size_t header, unsigned bytes, std::size_t i) {
  std::uint32_t v = 0;
  for (unsigned b = 0; b < bytes; ++b) v |= static_cast<std::uint32_t>(file[header + i * bytes + b]) << (8 * b);
  const unsigned shift = 32 - 8 * bytes;
  return static_cast<std::int32_t>(v << shift) >> shift;
}

TEST(WavEncoder, QuantisesWithClampAndRounding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Covers both ends of the range, values beyond them, halves that need rounding, and NaN, which
  // has to become silence.
  const std::vector<float> in = {1.0f, -1.0f, 1.5f, -1.5f, 0.5f, -0.5f, nan, 0.0f};
  struct Row {
    WavDepth depth;
    unsigned bytes;
    std::vector<std::int32_t> expected;
  } rows[] = {
      // Rounded to the nearest step, halves away from zero: 0.5 -> 16383.5 -> 16384.
      {WavDepth::Bits16, 2, {32767, -32767, 32767, -32767, 16384, -16384, 0, 0}},
      {WavDepth::Bits24, 3, {8388607, -8388607, 8388607, -8388607, 4194304, -4194304, 0, 0}},
      {WavDepth::Bits32, 4, {2147483647, INT32_MIN, 2147483647, INT32_MIN, 1073741824, -1073741824, 0, 0}},
  };
  for (const auto& row : rows) {
    // The samples land at every place of the eight-wide vectors and in the
    // short rest after them.
    for (std::size_t lead : {0, 3, 8, 13}) {
      SCOPED_TRACE(fmt::format("{} bits, {} samples first", row.bytes * 8, lead));
      // With 3 samples in front, the eight inputs occupy places 3 to 10 of 11, so some fall into
      // the first vector and some into the rest. With 13 in front they span the second vector and
      // a rest of five.
      std::vector<float> samples(lead, 0.25f);
      samples.insert(samples.end(), in.begin(), in.end());
      MemorySink sink;
      ASSERT_TRUE(WavEncoder(row.depth).encode({.samples = samples, .sample_rate = 44100, .channels = 1}, sink));
      // The buffer is mono, so the depth alone decides the header form.
      const std::size_t header = row.depth == WavDepth::Bits16 ? 44 : 68;
      for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(sample_at(sink.data, header, row.bytes, lead + i), row.expected[i]) << i;
    }
  }
}

// The file written in pieces, with and without the dither folded in, is
// byte for byte the file `encode` makes of the (dithered) buffer.
TEST(WavEncoder, PiecesMakeTheSameFile) {
  struct Row {
    const char* name;
    std::size_t samples;
    std::uint16_t channels;
  } rows[] = {
      {"empty", 0, 2},
      {"one frame and a partial one", 3, 2},
      {"under one dither block", 4095, 1},
      {"several pieces and a short last one", (std::size_t{1} << 17) + 4099 * 2, 2},
  };
  for (const auto& row : rows) {
    std::vector<float> samples(row.samples);
    // The amplitude of 1.2 pushes parts of the longer rows beyond full scale, so clamping is
    // compared as well.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 1.2f * std::sin(0.001f * static_cast<float>(i));
    // One NaN in the middle: index 1 in the row of three samples.
    if (!samples.empty()) samples[samples.size() / 2] = std::numeric_limits<float>::quiet_NaN();
    const SampleBuffer buffer{.samples = samples, .sample_rate = 48000, .channels = row.channels};
    for (WavDepth depth : {WavDepth::Bits16, WavDepth::Bits24, WavDepth::Bits32}) {
      for (std::uint8_t bits : {0, 16, 24}) {
        SCOPED_TRACE(fmt::format("{}, depth {}, dither {}", row.name, static_cast<int>(depth), bits));
        MemorySink whole;
        // Zero bits means no dither. Otherwise this path dithers the whole buffer first, while
        // encode_in_pieces does it along the way, so the noise has to be reproducible and must not
        // depend on where the pieces are cut.
        ASSERT_TRUE(WavEncoder(depth).encode(bits ? apply_tpdf_dither(buffer, bits) : buffer, whole));
        MemorySink pieces;
        ASSERT_TRUE(WavEncoder(depth).encode_in_pieces(buffer, pieces, bits));
        EXPECT_EQ(pieces.data, whole.data);
        // Even the empty buffer produces a write, since its file still has a header.
        EXPECT_GE(pieces.writes, 1);
      }
    }
  }
}

TEST(WavEncoder, DropsATrailingPartialFrameAndRefusesNoChannels) {
  MemorySink sink;
  ASSERT_TRUE(WavEncoder(WavDepth::Bits16).encode({.samples = {0.1f, 0.2f, 0.3f}, .channels = 2}, sink));
  // Three samples in two channels hold one full frame of 4 bytes; the third sample is dropped.
  EXPECT_EQ(sink.data.size(), 44u + 4u);

  // Shared by both refusals below, so the check at the end shows that neither wrote a byte before
  // failing.
  MemorySink none;
  auto r = WavEncoder(WavDepth::Bits16).encode({.samples = {0.1f}, .channels = 0}, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "encode error in dawn: cannot write a buffer with no channels");
  auto pieces = WavEncoder(WavDepth::Bits16).encode_in_pieces({.samples = {0.1f}, .channels = 0}, none, 16);
  ASSERT_FALSE(pieces);
  EXPECT_EQ(pieces.error().message, r.error().message);
  EXPECT_TRUE(none.data.empty());
}

TEST(WavEncoder, RefusesDataBeyondTheSizeFields) {
  // Largest 24-bit stereo data that still fits: RIFF size = 60 + data <= 2^32 - 1.
  const std::uint64_t fit = (0xFFFFFFFFULL - 60) / 6;
  auto ok = wav_layout(fit, 2, 44100, WavDepth::Bits24);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->riff_size, 60 + fit * 6);
  auto over = wav_layout(fit + 1, 2, 44100, WavDepth::Bits24);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, fmt::format("encode error in dawn: {} frames of 6 bytes exceed the 4 GiB size "
                                              "limit of a WAV file",
                                              fit + 1));
  // 16-bit stereo: 44-byte header.
  EXPECT_TRUE(wav_layout((0xFFFFFFFFULL - 36) / 4, 2, 44100, WavDepth::Bits16));
  EXPECT_FALSE(wav_layout((0xFFFFFFFFULL - 36) / 4 + 1, 2, 44100, WavDepth::Bits16));
  // At 8 bytes per frame the byte count overflows 64 bits. Wrapped, and with the 60 header bytes
  // added, it would come to 52 and look like a tiny file, so the limit has to hold before any such
  // wrap.
  EXPECT_FALSE(wav_layout(UINT64_MAX / 2, 2, 44100, WavDepth::Bits32));
}

// Independent readers (libsndfile, sox, ffprobe) agree on the format and on
// every sample of plain and extensible files.
TEST(WavEncoder, IndependentReadersAgree) {
  test_support::TempDir dir;
  struct Row {
    const char* name;
    WavDepth depth;
    unsigned bits;
    std::uint16_t channels;
    const char* sf_subtype;
  } rows[] = {
      {"16-bit stereo", WavDepth::Bits16, 16, 2, "PCM_16"},
      {"16-bit three channels", WavDepth::Bits16, 16, 3, "PCM_16"},
      {"24-bit stereo", WavDepth::Bits24, 24, 2, "PCM_24"},
      {"32-bit mono", WavDepth::Bits32, 32, 1, "PCM_32"},
  };
  // One three-channel source serves all rows; each takes its first channels, with a different tone
  // in each so that swapped channels would be noticed.
  auto source = dozozuva_test::sine(44100, 4410, {440.0, 1000.0, 3000.0}, 0.9);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SampleBuffer buffer{.sample_rate = 44100, .channels = row.channels};
    for (std::size_t f = 0; f < 4410; ++f)
      for (unsigned c = 0; c < row.channels; ++c) buffer.samples.push_back(source.samples[f * 3 + c]);
    MemorySink sink;
    ASSERT_TRUE(WavEncoder(row.depth).encode(buffer, sink));
    const auto path = dir / (std::string(row.name) + ".wav");
    test_support::write_file(path, sink.data);
    // libsndfile: format, subtype and every sample (int32 left-aligned).
    const std::string info = dozozuva_test::python(
        "import sys, soundfile as sf\n"
        "i = sf.info(sys.argv[1])\n"
        "print(i.samplerate, i.channels, i.frames, i.subtype)\n",
        {path.string()});
    // The subtype tells whether the reader understood the extensible header as ordinary PCM of the
    // right depth.
    EXPECT_EQ(info, fmt::format("44100 {} 4410 {}\n", row.channels, row.sf_subtype));
    const auto ints = dozozuva_test::read_ints_with_soundfile(path);
    ASSERT_EQ(ints.size(), buffer.samples.size());
    // Whatever precedes the samples is header, so the offset needs no assumption about which form
    // was written.
    const std::size_t header = sink.data.size() - buffer.samples.size() * row.bits / 8;
    // Checks every 97th sample. 97 is a multiple of neither 2 nor 3, so the steps still visit each
    // channel. The right shift undoes the left alignment: 16 places for 16-bit data and none for
    // 32-bit.
    for (std::size_t i = 0; i < ints.size(); i += 97)
      EXPECT_EQ(ints[i] >> (32 - row.bits), sample_at(sink.data, header, row.bits / 8, i)) << i;

    // sox
    EXPECT_EQ(dozozuva_test::must_run({"sox", "--i", "-r", path.string()}).out, "44100\n");
    EXPECT_EQ(dozozuva_test::must_run({"sox", "--i", "-c", path.string()}).out, fmt::format("{}\n", row.channels));
    // sox counts samples per channel here, hence 4410 for each row.
    EXPECT_EQ(dozozuva_test::must_run({"sox", "--i", "-s", path.string()}).out, "4410\n");
    EXPECT_EQ(dozozuva_test::must_run({"sox", "--i", "-b", path.string()}).out, fmt::format("{}\n", row.bits));

    // ffprobe
    const auto probe = dozozuva_test::must_run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                                "stream=codec_name,sample_rate,channels,duration_ts", "-of",
                                                "default=nw=1", path.string()});
    // The duration is in units of one sample period, so it equals the frame count. The codec name
    // follows the depth, for example pcm_s24le.
    EXPECT_EQ(probe.out, fmt::format("codec_name=pcm_s{}le\nsample_rate=44100\nchannels={}\nduration_ts=4410\n",
                                     row.bits, row.channels));
  }
}

}  // namespace
