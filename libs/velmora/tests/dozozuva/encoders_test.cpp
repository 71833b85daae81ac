// The lossy and FLAC encoders: their refusals with exact texts, and their
// output opened by independent decoders (flac -t, mpg123, ffprobe, libopus).
#include <gtest/gtest.h>

#include <cmath>

#include "support/audio_fixtures.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "velmora/dozozuva/encode/aac_encoder.h"
#include "velmora/dozozuva/encode/flac_encoder.h"
#include "velmora/dozozuva/encode/mp3_encoder.h"
#include "velmora/dozozuva/encode/opus_encoder.h"

namespace {

using namespace velmora::dozozuva;
using namespace velmora::dozozuva::encode;
using dozozuva_test::MemorySink;
using dozozuva_test::must_run;

// The second channel sounds 660 Hz instead of 440, so a swap or mix-up of left and right changes
// the samples. The guard keeps mono away from index 1, which a one-element vector doesn't have.
SampleBuffer tone(std::uint32_t rate, std::size_t frames, std::uint16_t channels) {
  std::vector<double> freqs(channels, 440.0);
  if (channels > 1) freqs[1] = 660.0;
  auto a = dozozuva_test::sine(rate, frames, freqs, 0.5);
  return SampleBuffer{.samples = a.samples, .sample_rate = rate, .channels = channels};
}

using test_support::write_file;

TEST(Encoders, RefusalsCarryTheirTexts) {
  struct Row {
    const char* name;
    // A reference, so one loop can call every encoder through the base class; the encoders below
    // must outlive the rows.
    const Encoder& encoder;
    SampleBuffer buffer;
    std::string text;
  };
  // Bitrates 96 and 160 are accepted here and refused only in encode(). The three-channel row uses
  // the VBR encoder, so no bitrate check can answer in place of the channel check.
  const Mp3Encoder mp3_cbr96(Mp3Mode::cbr(96)), mp3_cbr160(Mp3Mode::cbr(160)), mp3_vbr(Mp3Mode::vbr());
  const AacEncoder aac(256);
  const FlacEncoder flac({});
  const OpusEncoder opus({});
  // Each row breaks a single rule: the Opus rate row is stereo, the Opus channel row runs at 48000
  // Hz, and the empty row has a good rate and channel count. The expected text therefore doesn't
  // depend on the order of the checks.
  const Row rows[] = {
      {"mp3 three channels", mp3_vbr, tone(44100, 100, 3),
       "encode error in drogon: unsupported channel count 3 (mono or stereo only)"},
      {"mp3 96 kbit/s", mp3_cbr96, tone(44100, 100, 2),
       "encode error in drogon: unsupported CBR bitrate 96 (use 128/192/256/320)"},
      {"mp3 160 kbit/s", mp3_cbr160, tone(44100, 100, 2),
       "encode error in drogon: unsupported CBR bitrate 160 (use 128/192/256/320)"},
      {"aac three channels", aac, tone(44100, 100, 3),
       "encode error in vhagar: unsupported channel count 3 (mono or stereo only)"},
      {"flac nine channels", flac, tone(44100, 10, 9), "encode error in vermithor: unsupported channel count 9"},
      {"opus at 44100 Hz", opus, tone(44100, 100, 2),
       "encode error in caraxes: unsupported sample rate 44100 Hz (Opus requires 8/12/16/24/48 kHz)"},
      {"opus three channels", opus, tone(48000, 100, 3),
       "encode error in caraxes: unsupported channel count 3 (mono or stereo only)"},
      {"opus empty", opus, SampleBuffer{.sample_rate = 48000, .channels = 2},
       "encode error in caraxes: no frames encoded (input shorter than one frame?)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemorySink sink;
    auto r = row.encoder.encode(row.buffer, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.text);
    EXPECT_EQ(r.error().kind, "encode");
    // A refusal must come before the first byte reaches the sink, so a caller is never left with
    // part of a stream.
    EXPECT_TRUE(sink.data.empty());
  }
}

TEST(Encoders, FlacStreamsPassFlacTest) {
  test_support::TempDir dir;
  struct Row {
    bool bits24;
    std::uint16_t channels;
    // The bit depth as ffprobe prints it, kept as text for the comparison and the trace.
    const char* bits;
  } rows[] = {{false, 2, "16"}, {true, 2, "24"}, {false, 8, "16"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} bits, {} channels", row.bits, row.channels));
    SampleBuffer in = tone(44100, 10000, row.channels);
    // Both values land on a tie: 0.5 * 32767 is 16383.5. Truncation would give 16383, and floor(x
    // + 0.5) would turn the negative one into -16383, so the pair tells those methods from
    // rounding away from zero.
    in.samples[0] = 0.5f;
    in.samples[1] = -0.5f;
    MemorySink sink;
    ASSERT_TRUE(FlacEncoder({.compression_level = 5, .bits24 = row.bits24}).encode(in, sink));
    EXPECT_EQ(sink.writes, 1);
    // Stops the test before the next line would read past the end of a shorter stream.
    ASSERT_GE(sink.data.size(), 4u);
    EXPECT_EQ(std::string(sink.data.begin(), sink.data.begin() + 4), "fLaC");
    const auto path = dir / "o.flac";
    write_file(path, sink.data);
    // flac -t decodes the whole stream and compares the result with the MD5 of the samples held in
    // its header.
    must_run({"flac", "-t", "-s", path.string()});
    const auto probe =
        must_run({"ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels,bits_per_raw_sample", "-of",
                  "default=nw=1", path.string()});
    EXPECT_EQ(probe.out,
              fmt::format("sample_rate=44100\nchannels={}\nbits_per_raw_sample={}\n", row.channels, row.bits));
    must_run({"flac", "-d", "-s", "-f", "-o", (dir / "o.wav").string(), path.string()});
    const auto ints = dozozuva_test::read_ints_with_soundfile(dir / "o.wav");
    ASSERT_EQ(ints.size(), in.samples.size());
    // The integers come back left-justified in 32 bits: a 16-bit 16384 reads as 16384 << 16.
    // Shifting by 16, or by 8 for 24-bit files, restores the stored value and its sign.
    const int shift = row.bits24 ? 8 : 16;
    const double scale = row.bits24 ? 8388607.0 : 32767.0;
    // Rounded to the nearest integer with halves away from zero.
    if (!row.bits24) {
      EXPECT_EQ(ints[0] >> shift, 16384);
      EXPECT_EQ(ints[1] >> shift, -16384);
    }
    // 101 shares no factor with 2 or 8, so the stride visits every channel instead of staying on
    // one. Index 0 also checks the planted tie at 24 bits, 4194303.5 to 4194304.
    for (std::size_t i = 0; i < ints.size(); i += 101)
      EXPECT_EQ(ints[i] >> shift, static_cast<std::int32_t>(std::round(in.samples[i] * scale))) << i;
  }
}

TEST(Encoders, Mp3StreamsDecodeWithMpg123) {
  test_support::TempDir dir;
  struct Row {
    Mp3Mode mode;
    std::uint16_t channels;
    const char* name;
  } rows[] = {{Mp3Mode::cbr(128), 2, "cbr 128 stereo"},
              {Mp3Mode::cbr(320), 1, "cbr 320 mono"},
              {Mp3Mode::vbr(), 2, "vbr stereo"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // 44100 frames are 38 MP3 frames of 1152 and 324 samples more, so the last frame needs
    // padding. The exact length checked below can only come out if that padding is trimmed.
    const SampleBuffer in = tone(44100, 44100, row.channels);
    MemorySink sink;
    ASSERT_TRUE(Mp3Encoder(row.mode).encode(in, sink));
    const auto path = dir / "o.mp3";
    write_file(path, sink.data);
    must_run({"mpg123", "-q", "-e", "f32", "-w", (dir / "o.wav").string(), path.string()});
    const auto decoded = dozozuva_test::read_with_soundfile(dir / "o.wav");
    EXPECT_EQ(decoded.rate, 44100u);
    EXPECT_EQ(decoded.channels, row.channels);
    // The filled-in LAME header lets the decoder trim delay and padding.
    EXPECT_EQ(decoded.frames(), 44100u) << "no audio lost at the end";
    const auto probe = must_run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                                 "-of", "default=nw=1", path.string()});
    EXPECT_EQ(probe.out, fmt::format("codec_name=mp3\nsample_rate=44100\nchannels={}\n", row.channels));
  }
}

TEST(Encoders, AacIsAnAdtsStream) {
  test_support::TempDir dir;
  for (std::uint32_t kbps : {64u, 256u}) {
    SCOPED_TRACE(kbps);
    // 44200 is not a multiple of AAC's 1024-sample frame (43 * 1024 = 44032), so the last frame is
    // only partly filled.
    const SampleBuffer in = tone(44100, 44100 + 100, 2);
    MemorySink sink;
    ASSERT_TRUE(AacEncoder(kbps).encode(in, sink));
    ASSERT_GE(sink.data.size(), 2u);
    // ADTS frames start with twelve set bits: all of the first byte and the upper half of the
    // second, hence the test against 0xF0.
    EXPECT_EQ(sink.data[0], 0xFF);
    EXPECT_GE(sink.data[1], 0xF0);
    const auto path = dir / "o.aac";
    write_file(path, sink.data);
    const auto probe =
        must_run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,profile,sample_rate,channels",
                  "-show_entries", "format=format_name", "-of", "default=nw=1", path.string()});
    EXPECT_EQ(probe.out, "codec_name=aac\nprofile=LC\nsample_rate=44100\nchannels=2\nformat_name=aac\n");
    const auto bitrate =
        must_run({"ffprobe", "-v", "error", "-show_entries", "format=bit_rate", "-of", "csv=p=0", path.string()});
    // ffprobe reports bits per second. The margin is a quarter either way: 48 to 80 for 64 kbit/s,
    // 192 to 320 for 256.
    EXPECT_NEAR(std::stod(bitrate.out) / 1000.0, kbps, kbps * 0.25);
  }
}

// The Opus file is a bare run of length-prefixed packets: the records cover
// the file exactly, and libopus's own decoder (opus_decode_float, through
// Python's ctypes) turns them back into the tone.
TEST(Encoders, OpusPacketsDecodeWithLibopus) {
  test_support::TempDir dir;
  const SampleBuffer in = tone(48000, 960 * 3 + 50, 2);  // three frames and a short tail
  MemorySink sink;
  ASSERT_TRUE(OpusEncoder({.bitrate_bps = 96000}).encode(in, sink));
  std::size_t packets = 0, p = 0;
  // Each record is a two-byte little-endian length and then the packet: bytes 0x2C 0x01 mean 300,
  // and p moves on by 302. A wrong length would make p miss the end of the data, which the check
  // after the loop catches.
  while (p + 2 <= sink.data.size()) {
    const std::size_t n = sink.data[p] | (sink.data[p + 1] << 8);
    ASSERT_LE(n, 4000u);
    p += 2 + n;
    ++packets;
  }
  EXPECT_EQ(p, sink.data.size());
  // Three full packets, and one for the 50 frames left over: the tail is encoded, not dropped.
  EXPECT_EQ(packets, 4u);

  // Exactly 50 packets of 960 frames, so the decoder should return 48000 frames with no padding to
  // allow for.
  const SampleBuffer longer = tone(48000, 48000, 2);
  MemorySink long_sink;
  ASSERT_TRUE(OpusEncoder({.bitrate_bps = 96000}).encode(longer, long_sink));
  write_file(dir / "o.opusraw", long_sink.data);
  dozozuva_test::write_f32(dir / "src.f32", longer.samples);
  // The decoder handle is declared as a void pointer because ctypes would otherwise cut it to an
  // int. The codec delays its output, so the script tries lags of 0 to 399 frames and keeps the
  // smallest error over 40000 frames. It prints the error power relative to the source in dB, so
  // lower is better.
  const std::string out = dozozuva_test::python(R"(
import sys, ctypes, ctypes.util, numpy as np
lib = ctypes.CDLL(ctypes.util.find_library('opus') or 'libopus.so.0')
err = ctypes.c_int()
lib.opus_decoder_create.restype = ctypes.c_void_p
dec = lib.opus_decoder_create(48000, 2, ctypes.byref(err))
data = open(sys.argv[1], 'rb').read()
pcm = (ctypes.c_float * (960 * 2))()
out = []
p = 0
while p < len(data):
    n = data[p] | (data[p + 1] << 8); p += 2
    pkt = (ctypes.c_ubyte * n).from_buffer_copy(data[p:p + n]); p += n
    got = lib.opus_decode_float(ctypes.c_void_p(dec), pkt, n, pcm, 960, 0)
    assert got == 960, got
    out.extend(pcm[:got * 2])
y = np.array(out, dtype=np.float32).reshape(-1, 2)
x = np.fromfile(sys.argv[2], dtype='<f4').reshape(-1, 2)
best = min(np.mean((y[lag:lag + 40000] - x[:40000]) ** 2) for lag in range(0, 400))
print(len(y), f'{10 * np.log10(best / np.mean(x[:40000] ** 2)):.1f}')
)",
                                                {(dir / "o.opusraw").string(), (dir / "src.f32").string()});
  // The starting zeros make both checks fail if the script printed nothing that can be parsed.
  int frames = 0;
  double snr_db = 0;
  std::istringstream(out) >> frames >> snr_db;
  EXPECT_EQ(frames, 48000);
  // -15 dB means the error holds about 3 % of the tone's power.
  EXPECT_LT(snr_db, -15.0) << "decoded Opus follows the source tone";
}

}  // namespace
