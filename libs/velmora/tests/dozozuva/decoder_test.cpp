/*
 * Checks decoding, probing and streaming of audio files against references made outside the
 * engine. The inputs come from command-line tools run as child processes or are written byte by
 * byte, and they share one temporary directory with a source tone that is made once. Lossless
 * results must equal the reference exactly, after rescaling for 16-bit sources, while lossy ones
 * have to stay within an error bound. Streams are compared with a whole-file decode or with known
 * samples, and their chunk sizes, last flag and thread exit are checked as well.
 */
#include "velmora/dozozuva/decode/decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "common/runtime.h"
#include "support/audio_fixtures.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "velmora/dozozuva/chunk_stream.h"

namespace {

using namespace velmora::dozozuva;
using dozozuva_test::Audio;
using dozozuva_test::must_run;
using velmora::dozozuva::decode::ProbeInfo;

// ASSERT needs a void function, so a failed decode is recorded with EXPECT and an empty buffer is
// returned. The calling test goes on, which is why callers check the size before they index
// samples.
SampleBuffer decode(const std::filesystem::path& p) {
  auto r = decode::decode_file(FilePath{p});
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : SampleBuffer{};
}

// Compares the first `count` samples without a bounds check, so both vectors must hold at least
// that many; anything beyond is ignored.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b, std::size_t count) {
  float m = 0;
  for (std::size_t i = 0; i < count; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// The directory and src16.wav live as long as the suite, not a single test. Tests only read
// src16.wav, and each writes its own files next to it; a name used by two tests would be
// overwritten.
class DecoderFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    // A two-tone stereo source: 0.5 s at 44100 Hz.
    must_run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path("src16.wav"), "synth", "0.5", "sine", "440",
              "sine", "1250", "vol", "0.7"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Usable only between SetUpTestSuite and TearDownTestSuite, since it dereferences dir_.
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static test_support::TempDir* dir_;
};
test_support::TempDir* DecoderFixtures::dir_ = nullptr;

// Lossless inputs decode to exactly what libsndfile reads from the source or
// from the format's own reference decoder.
TEST_F(DecoderFixtures, LosslessFormatsMatchIndependentDecoders) {
  must_run({"sox", path("src16.wav"), "-b", "24", path("src24.wav")});
  // Going down to 8 bits changes the samples, but this file serves as its own reference, so only
  // the two readers are compared, not what sox did.
  must_run({"sox", path("src16.wav"), "-b", "8", "-e", "unsigned-integer", path("src8.wav")});
  must_run({"sox", path("src16.wav"), "-b", "32", "-e", "floating-point", path("srcf.wav")});
  must_run({"sox", path("src16.wav"), "-b", "32", "-e", "signed-integer", path("src32.wav")});
  must_run({"flac", "-s", "-f", "-o", path("a.flac"), path("src16.wav")});
  must_run({"flac", "-s", "-d", "-f", "-o", path("a_flac.wav"), path("a.flac")});
  must_run({"flac", "-s", "-f", "-o", path("a24.flac"), path("src24.wav")});
  must_run({"flac", "-s", "-d", "-f", "-o", path("a24_flac.wav"), path("a24.flac")});
  // ALAC is lossless, so both containers can be held against src16.wav directly, without a second
  // decoder.
  must_run({"ffmpeg", "-v", "error", "-y", "-i", path("src16.wav"), "-c:a", "alac", path("a_alac.m4a")});
  must_run({"ffmpeg", "-v", "error", "-y", "-i", path("src16.wav"), "-c:a", "alac", path("a_alac.caf")});

  struct Row {
    const char* name;
    std::string input;
    std::string reference;  // read by libsndfile
  } rows[] = {
      {"16-bit WAV", path("src16.wav"), path("src16.wav")},
      {"24-bit WAV", path("src24.wav"), path("src24.wav")},
      {"unsigned 8-bit WAV", path("src8.wav"), path("src8.wav")},
      {"32-bit integer WAV", path("src32.wav"), path("src32.wav")},
      {"float WAV", path("srcf.wav"), path("srcf.wav")},
      {"FLAC vs flac -d", path("a.flac"), path("a_flac.wav")},
      {"24-bit FLAC vs flac -d", path("a24.flac"), path("a24_flac.wav")},
      {"ALAC in CAF vs the source", path("a_alac.caf"), path("src16.wav")},
      {"ALAC in MP4 vs the source", path("a_alac.m4a"), path("src16.wav")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const SampleBuffer ours = decode(row.input);
    const Audio ref = dozozuva_test::read_with_soundfile(row.reference);
    EXPECT_EQ(ours.sample_rate, 44100u);
    EXPECT_EQ(ours.channels, 2u);
    ASSERT_EQ(ours.samples.size(), ref.samples.size());
    // 0.5 s at 44100 Hz is 22050 frames, or 44100 samples in stereo. The fixed number also rules
    // out both readers stopping short at the same place.
    ASSERT_EQ(ours.samples.size(), 44100u);
    // 16-bit sources scale by 1/32767 here and 1/32768 in libsndfile; every
    // other format by a power of two in both.
    const bool sixteen = std::string(row.name).find("24") == std::string::npos &&
                         std::string(row.name).find("8-bit") == std::string::npos &&
                         std::string(row.name).find("32") == std::string::npos &&
                         std::string(row.name).find("float") == std::string::npos;
    for (std::size_t i = 0; i < ours.samples.size(); ++i) {
      // Multiplying by 32768 and rounding recovers the stored integer, which is then scaled the
      // engine's way. A stored 16384 reads as 0.5 in libsndfile and is expected as 16384 / 32767,
      // about 0.500015. The comparison is exact, so the division has to be done in float.
      const float expected = sixteen ? std::round(ref.samples[i] * 32768.0f) / 32767.0f : ref.samples[i];
      ASSERT_EQ(ours.samples[i], expected) << "sample " << i;
    }
  }
}

TEST_F(DecoderFixtures, LossyFormatsMatchIndependentDecoders) {
  must_run({"lame", "--quiet", "-b", "192", path("src16.wav"), path("a.mp3")});
  // Float output keeps mpg123 from rounding its result to 16 bits, which would add an error of its
  // own to the comparison.
  must_run({"mpg123", "-q", "-e", "f32", "-w", path("a_mpg123.wav"), path("a.mp3")});
  must_run({"sox", path("src16.wav"), "-C", "5", path("a.ogg")});

  struct Row {
    const char* name;
    std::string input;
    std::string reference;
    float tolerance;
    std::size_t shorter_by;  // frames FFmpeg leaves off the end
  } rows[] = {
      {"MP3 vs mpg123", path("a.mp3"), path("a_mpg123.wav"), 2e-4f, 0},
      // FFmpeg 5.1 ends this Ogg Vorbis stream 128 frames before libsndfile does.
      {"Ogg Vorbis vs libsndfile", path("a.ogg"), path("a.ogg"), 2e-4f, 128},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const SampleBuffer ours = decode(row.input);
    const Audio ref = dozozuva_test::read_with_soundfile(row.reference);
    EXPECT_EQ(ours.sample_rate, ref.rate);
    EXPECT_EQ(ours.channels, ref.channels);
    // shorter_by counts frames and the sizes count samples, hence the factor 2 for stereo: 128
    // missing frames are 256 samples.
    ASSERT_EQ(ours.samples.size() + row.shorter_by * 2, ref.samples.size());
    // Only the length of our output is compared, so the reference's extra tail in the Vorbis row
    // plays no part.
    EXPECT_LT(max_abs_diff(ours.samples, ref.samples, ours.samples.size()), row.tolerance);
  }
}

// AAC has no independent decoder here: the decoded signal is held against the
// source that sox made (same length once the encoder's priming is trimmed,
// and close to it in level and shape).
TEST_F(DecoderFixtures, AacInMp4AndAdtsFollowTheSource) {
  must_run({"ffmpeg", "-v", "error", "-y", "-i", path("src16.wav"), "-c:a", "aac", "-b:a", "192k", path("a.m4a")});
  must_run({"ffmpeg", "-v", "error", "-y", "-i", path("src16.wav"), "-c:a", "aac", "-b:a", "192k", path("a.aac")});
  const Audio src = dozozuva_test::read_with_soundfile(path("src16.wav"));
  for (const char* name : {"a.m4a", "a.aac"}) {
    SCOPED_TRACE(name);
    const SampleBuffer ours = decode(path(name));
    EXPECT_EQ(ours.sample_rate, 44100u);
    EXPECT_EQ(ours.channels, 2u);
    // Allows at most 2048 stereo frames, or 4096 samples, to be missing compared with the source.
    ASSERT_GE(ours.samples.size(), src.samples.size() - 2048 * 2);
    // Best alignment within the encoder delay, then the error against the source.
    double best = 1e9;
    // The lag counts frames, and 2 * lag below turns it into samples, so left is always compared
    // with left. Only output that is late against the source is tried, not output that is early.
    for (std::size_t lag = 0; lag <= 2048; ++lag) {
      double err = 0, ref = 0;
      // Leaves out the first 2048 frames and the end of the source, so the edges of the encoded
      // signal do not count.
      for (std::size_t i = 4096; i < 40000; ++i) {
        const double d = ours.samples[i + 2 * lag] - src.samples[i];
        err += d * d;
        ref += static_cast<double>(src.samples[i]) * src.samples[i];
      }
      // Error energy relative to signal energy, with the smallest value over all lags kept; a
      // wrong lag only gives a larger ratio and does no harm.
      best = std::min(best, err / ref);
    }
    // These are energies, so the factor is 10: -20 dB means the error holds less than a hundredth
    // of the source's energy.
    EXPECT_LT(10 * std::log10(best), -20.0) << "signal-to-error ratio below 20 dB";
  }
}

TEST_F(DecoderFixtures, ProbeReportsTheTrack) {
  // Mono, 24 bits and 48000 Hz all differ from the source file, so a probe that returned fixed or
  // default values would fail here.
  must_run({"sox", path("src16.wav"), "-b", "24", "-c", "1", "-r", "48000", path("mono24.wav")});
  // The upper-case extension checks that the container is still reported as lower-case "mp3".
  must_run({"lame", "--quiet", "-b", "128", path("src16.wav"), path("Song.MP3")});
  must_run({"flac", "-s", "-f", "-o", path("p.flac"), path("src16.wav")});
  struct Row {
    std::string input;
    ProbeInfo expected;
    // Seconds either way. The MP3 row's 0.06 s is a little over two MP3 frames of 1152 samples,
    // about 26 ms each at 44100 Hz; the lossless rows have to be exact apart from rounding.
    double tolerance;
  } rows[] = {
      {path("src16.wav"), {"wav", "pcm_s16le", 44100, 2, 16, 0.5}, 1e-9},
      {path("mono24.wav"), {"wav", "pcm_s24le", 48000, 1, 24, 0.5}, 1e-9},
      // The MP3 length counts the encoder's delay and padding frames.
      {path("Song.MP3"), {"mp3", "mp3", 44100, 2, 0, 0.5}, 0.06},
      {path("p.flac"), {"flac", "flac", 44100, 2, 16, 0.5}, 1e-9},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto info = decode::probe_input(FilePath{row.input});
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->container, row.expected.container);
    EXPECT_EQ(info->codec, row.expected.codec);
    EXPECT_EQ(info->sample_rate, row.expected.sample_rate);
    EXPECT_EQ(info->channels, row.expected.channels);
    // Expected to be 0 for MP3, which has no fixed sample width, and the stored width for the WAV
    // and FLAC rows.
    EXPECT_EQ(info->bits_per_sample, row.expected.bits_per_sample);
    EXPECT_NEAR(info->duration_secs, row.expected.duration_secs, row.tolerance);
  }
}

TEST_F(DecoderFixtures, ProbeDecodesStreamsWithoutALength) {
  // ADTS states no length: the probe decodes the whole stream to measure it.
  must_run({"ffmpeg", "-v", "error", "-y", "-i", path("src16.wav"), "-c:a", "aac", path("len.aac")});
  auto info = decode::probe_input(FilePath{path("len.aac")});
  ASSERT_TRUE(info) << info.error().message;
  const SampleBuffer whole = decode(path("len.aac"));
  // Measured against our own decode rather than 0.5 s, because AAC is coded in whole frames and
  // the stream need not be exactly as long as the source.
  EXPECT_DOUBLE_EQ(info->duration_secs, static_cast<double>(whole.samples.size() / 2) / 44100.0);
  EXPECT_EQ(info->container, "aac");
  EXPECT_EQ(info->codec, "aac");
}

TEST_F(DecoderFixtures, EdgeSamplesOfIntegerFormats) {
  // -32768 decodes slightly below -1; 32767 to exactly 1; unsigned 128 to 0, 0 to -1.
  {
    std::vector<std::int16_t> pcm = {-32768, 32767, 0, 1};
    // The temporary stream closes at the end of this statement, so all 8 bytes (4 samples of 2
    // bytes) are on disk before sox reads them.
    std::ofstream(path("edge16.raw"), std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), 8);
    must_run({"sox", "-t", "raw", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", path("edge16.raw"),
              path("edge16.wav")});
    const SampleBuffer b = decode(path("edge16.wav"));
    ASSERT_EQ(b.samples.size(), 4u);
    // About -1.00003: the divisor is 32767, so the lowest 16-bit value falls outside -1 to 1 and
    // must not be clamped.
    EXPECT_EQ(b.samples[0], -32768.0f / 32767.0f);
    EXPECT_EQ(b.samples[1], 1.0f);
    EXPECT_EQ(b.samples[2], 0.0f);
    EXPECT_EQ(b.samples[3], 1.0f / 32767.0f);
  }
  {
    std::vector<std::uint8_t> pcm = {128, 0, 255};
    std::ofstream(path("edge8.raw"), std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), 3);
    must_run({"sox", "-t", "raw", "-r", "8000", "-c", "1", "-b", "8", "-e", "unsigned-integer", path("edge8.raw"),
              path("edge8.wav")});
    const SampleBuffer b = decode(path("edge8.wav"));
    ASSERT_EQ(b.samples.size(), 3u);
    EXPECT_EQ(b.samples[0], 0.0f);
    EXPECT_EQ(b.samples[1], -1.0f);
    // The 8-bit rule is (v - 128) / 128: 255 gives 127 / 128 = 0.9921875, so the top value stays
    // below 1, unlike in the 16-bit case.
    EXPECT_EQ(b.samples[2], 127.0f / 128.0f);
  }
}

TEST_F(DecoderFixtures, RefusalsCarryTheirTexts) {
  // Has to be written before the table below, whose rows call the probe while they are being
  // built. The extension is in capitals because the error text repeats it as written.
  std::ofstream(path("song.XYZ")) << "this is not audio at all, just some text\n";
  struct Row {
    const char* name;
    common::Result<ProbeInfo> result;
    std::string text;
  } rows[] = {
      {"unknown content", decode::probe_input(FilePath{path("song.XYZ")}),
       "input format not supported: XYZ (no driver could decode it)"},
      {"missing file", decode::probe_input(FilePath{path("missing.wav")}), "io error: No such file or directory"},
      {"bytes", decode::probe_input(EncodedBytes{}),
       "input format not supported: bytes (probe without file path not yet supported) (no driver could decode it)"},
      {"sample buffer", decode::probe_input(SampleBuffer{}),
       "input format not supported: sample_buffer (no driver could decode it)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.result);
    EXPECT_EQ(row.result.error().message, row.text);
  }
  // Bytes are refused by probe, decode and streaming alike, but each names its own operation in
  // the text, so the three are checked separately.
  auto bytes = decode::decode_file(EncodedBytes{});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message,
            "input format not supported: bytes (decode not yet supported) (no driver could decode it)");
  EXPECT_EQ(bytes.error().kind, "input_format_not_supported");
  auto unknown = decode::decode_file(FilePath{path("song.XYZ")});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "input format not supported: XYZ (no driver could decode it)");
  common::Runtime rt({.workers = 2});
  // The refusal comes back from the call itself, before there is a stream to read, and not as an
  // error message in the channel.
  auto stream = decode::decode_stream(rt, EncodedBytes{}, 4096);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message,
            "input format not supported: bytes (streaming decode not yet supported) (no driver could decode it)");
  // A sample buffer input is copied.
  SampleBuffer in{.samples = {0.5f, -0.5f}, .sample_rate = 8000, .channels = 1};
  auto copy = decode::decode_file(in);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->samples, in.samples);
}

TEST_F(DecoderFixtures, StreamsChunksOfTheFile) {
  common::Runtime rt({.workers = 2});
  struct Row {
    std::size_t frames;
    bool floats;  // 32-bit float samples (read from the file as they are), else 16-bit
    // Samples per chunk: 10000 stereo frames are 20000 samples, or 8192 + 8192 + 3616. For 8192
    // frames the file decoder adds an empty third chunk, whereas buffer_to_chunk_stream marks the
    // second full chunk as last; a consumer has to cope with both.
    std::vector<std::size_t> chunk_sizes;
  } rows[] = {
      {10000, false, {8192, 8192, 3616}},
      {8192, false, {8192, 8192, 0}},  // the audio ends on a boundary: an empty last chunk
      {10000, true, {8192, 8192, 3616}},
      {8192, true, {8192, 8192, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} frames, floats {}", row.frames, row.floats));
    // The frame count and the "f" give each row its own file, so no row reads what another one
    // wrote.
    const std::string file = path(fmt::format("s{}{}.wav", row.frames, row.floats ? "f" : ""));
    // The "s" after the synth length makes sox count samples per channel instead of seconds, so
    // the file has exactly row.frames frames.
    must_run({"sox", "-r", "44100", "-c", "2", "-n", "-r", "44100", "-c", "2", "-b", row.floats ? "32" : "16", "-e",
              row.floats ? "floating-point" : "signed-integer", file, "synth", std::to_string(row.frames) + "s", "sine",
              "300"});
    auto stream = decode::decode_stream(rt, FilePath{file}, 4096);
    ASSERT_TRUE(stream) << stream.error().message;
    // Checked before any chunk is read: the length is known from the start of the stream.
    EXPECT_EQ(stream->total_frames, row.frames);
    EXPECT_EQ(stream->sample_rate, 44100u);
    EXPECT_EQ(stream->channels, 2u);
    std::vector<std::size_t> sizes;
    std::vector<bool> lasts;
    std::vector<float> all;
    while (auto m = stream->receiver.recv()) {
      ASSERT_TRUE(*m);
      sizes.push_back((*m)->samples.size());
      lasts.push_back((*m)->last);
      all.insert(all.end(), (*m)->samples.begin(), (*m)->samples.end());
    }
    EXPECT_EQ(sizes, row.chunk_sizes);
    // Every row yields three chunks, so one list fits all; the flag sits on the final chunk even
    // when that one is empty.
    EXPECT_EQ(lasts, std::vector<bool>({false, false, true}));
    // Streaming and whole-file decoding must agree to the last bit, for integer and float files
    // alike.
    EXPECT_EQ(all, decode(file).samples);
  }
}

TEST_F(DecoderFixtures, DroppingTheStreamStopsTheDecoder) {
  common::Runtime rt({.workers = 2});
  // 20 s are 882000 frames, or about 3400 chunks of 256, so the decoder still has plenty left to
  // send after the first chunk is read.
  must_run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path("long.wav"), "synth", "20", "sine", "300"});
  const std::size_t before = test_support::thread_count();
  {
    auto stream = decode::decode_stream(rt, FilePath{path("long.wav")}, 256);
    ASSERT_TRUE(stream);
    // Waiting for a chunk proves that the decoder thread is running before the threads are
    // counted.
    auto first = stream->receiver.recv();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(test_support::thread_count(), before + 1);  // the decoder, blocked on the full channel
  }
  // The decoder finds the receiver gone at its next send and ends: its thread goes away.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The thread ends some time after the receiver is gone, so the count is polled; the deadline
  // turns a thread that never ends into a failed check instead of a hang.
  while (test_support::thread_count() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(test_support::thread_count(), before);
}

// An RF64 file of 8000 unsigned 8-bit samples (mono, 8 kHz) whose header
// claims `claimed` frames.
void write_lying_rf64(const std::string& path, std::uint64_t claimed) {
  // The helpers append the low byte first, as the format demands, whatever the byte order of the
  // machine: u32 of 0x12345678 appends 78 56 34 12.
  auto u16 = [](std::string& s, std::uint16_t v) { s.append({char(v & 0xff), char(v >> 8)}); };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, static_cast<std::uint16_t>(v & 0xffff));
    u16(s, static_cast<std::uint16_t>(v >> 16));
  };
  auto u64 = [&](std::string& s, std::uint64_t v) {
    u32(s, static_cast<std::uint32_t>(v & 0xffffffffu));
    u32(s, static_cast<std::uint32_t>(v >> 32));
  };
  std::string f = "RF64";
  // In RF64 a 32-bit size of all ones means that the real size is in the ds64 chunk; the data
  // chunk below does the same. That is how a claim of more than 4 GiB fits in the header.
  u32(f, 0xffffffffu);
  f += "WAVEds64";
  // Size of the ds64 body: three 64-bit fields and one 32-bit table count, 24 + 4 = 28 bytes.
  u32(f, 28);
  u64(f, 0xffffffffu);
  // One channel of one byte makes a frame one byte long, so the same number serves as the data
  // size and the frame count.
  u64(f, claimed);  // data bytes
  u64(f, claimed);  // frames
  u32(f, 0);
  f += "fmt ";
  // Size of the six fields that follow: 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes.
  u32(f, 16);
  u16(f, 1);     // PCM
  u16(f, 1);     // mono
  u32(f, 8000);  // rate
  u32(f, 8000);  // bytes a second
  u16(f, 1);     // block
  u16(f, 8);     // bits
  f += "data";
  u32(f, 0xffffffffu);
  // The bytes follow a fixed formula, so a reader can compute any expected sample from its index
  // alone. Only these 8000 exist, whatever `claimed` says.
  for (int i = 0; i < 8000; ++i) f.push_back(static_cast<char>((i * 7) & 0xff));
  std::ofstream(path, std::ios::binary) << f;
}

// A container that lies about its length costs no more memory up front than a
// capped reservation; the length reported is what the file holds, and the
// samples that are really there all arrive.
TEST_F(DecoderFixtures, AClaimedLengthIsNotTrustedForMemory) {
  common::Runtime rt({.workers = 2});
  // 2^26 floats take 256 MiB.
  constexpr std::size_t kCap = std::size_t{1} << 26;  // samples reserved up front at most
  // Both claims need more than 32 bits and lie far above the cap. Taken at their word, 2^33 mono
  // frames would need 32 GiB as floats and 2^40 would need 4 TiB.
  for (std::uint64_t claimed : {std::uint64_t{1} << 33, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(claimed);
    const std::string file = path("lie" + std::to_string(claimed) + ".wav");
    write_lying_rf64(file, claimed);
    auto whole = decode::decode_file(FilePath{file});
    ASSERT_TRUE(whole) << whole.error().message;
    auto stream = decode::decode_stream(rt, FilePath{file}, 4096);
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(stream->total_frames, 8000u);  // what the file holds, not what the header claims
    auto collected = collect_chunk_stream(std::move(*stream));
    ASSERT_TRUE(collected) << collected.error().message;
    // Whole-file decoding and collecting a stream each build their own vector, so both are held to
    // the cap.
    for (const auto* buffer : {&*whole, &*collected}) {
      ASSERT_EQ(buffer->samples.size(), 8000u);
      // The size would be 8000 even after a huge reservation; only the capacity shows how much was
      // reserved.
      EXPECT_LE(buffer->samples.capacity(), kCap);
      for (int i : {0, 1, 37, 7999}) {
        // For i = 37 the byte is 259 & 0xff = 3, which decodes to (3 - 128) / 128 = -0.9765625.
        // Index 7999 is the last real sample, so a stream cut short would be noticed.
        EXPECT_EQ(buffer->samples[i], (static_cast<float>((i * 7) & 0xff) - 128.0f) / 128.0f) << i;
      }
    }
  }
}

}  // namespace
