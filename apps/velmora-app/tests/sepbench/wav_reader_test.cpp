// The benchmark's WAV reader: refusals with their texts, one crafted header
// each, and sample conversion against libsndfile.

#include "wav_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tessel_test_support.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "wav_builder.h"

namespace {

using namespace sepbench_test;
using namespace velmora::app::sepbench;

// Feeds open_wav and read_samples with WAV files and checks the layout, the samples or the exact
// error text. The files are either put together byte by byte from chunk helpers or written by sox.
// open_wav parses the chunks up to the data and reports header faults; read_samples then takes the
// opened file and converts its data to interleaved floats, so data that ends too early shows up
// only there.
TEST(SepbenchWavReaderTest, RefusedHeaders) {
  struct Row {
    std::string error;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<std::uint8_t> pcm(8, 0);
  // Wraps one fmt chunk and one data chunk in a RIFF file, so a row states only the fields that
  // differ from the builder's defaults.
  auto with_fmt = [&](FmtFields f, std::vector<std::uint8_t> data = std::vector<std::uint8_t>(8, 0)) {
    return riff({fmt_chunk(f), data_chunk(data)});
  };
  auto not_riff = with_fmt({});
  // Byte 3 is the last letter of the RIFF tag; byte 11, changed below, is the last of WAVE, which
  // follows the 4-byte size.
  not_riff[3] = 'X';
  auto not_wave = with_fmt({});
  not_wave[11] = 'X';
  auto cut = with_fmt({});
  // The fmt body starts at byte 20 and takes at least 16 bytes, so a cut at 30 falls inside it.
  cut.resize(30);
  // The texts are part of what is tested, since similar faults have different ones: 6 data bytes
  // fail the chunk length check, 5 bytes the sample size check. A file that ends after its fmt
  // chunk gives the same text as one cut in the middle of it.
  const std::vector<Row> rows = {
      {"no RIFF tag found", not_riff},
      {"no WAVE tag found", not_wave},
      {"missing fmt chunk", riff({data_chunk(pcm)})},
      {"invalid fmt chunk size", with_fmt({.chunk_len = 14})},
      {"unexpected fmt chunk size", with_fmt({.extra = {0, 0, 0, 0}})},
      {"unexpected WAVEFORMATEX size", with_fmt({.tag = 3, .bits = 32, .extra = {1, 0}})},
      {"unexpected WAVEFORMATEXTENSIBLE size", with_fmt({.tag = 0xFFFE, .extra = extensible(20, 16, false)})},
      {"file contains zero channels", with_fmt({.channels = 0, .block_align = 4, .byte_rate = 0})},
      {"bits per sample is 0", with_fmt({.bits = 0, .block_align = 4})},
      {"bits per sample is not a multiple of 8", with_fmt({.bits = 12, .block_align = 4})},
      {"bits per sample is not 8 or 16", with_fmt({.bits = 32, .extra = {0, 0}})},
      {"bits per sample is not 32", with_fmt({.tag = 3, .bits = 16})},
      {"sample bits exceeds size of sample", with_fmt({.bits = 24, .block_align = 4})},
      {"inconsistent fmt chunk", with_fmt({.byte_rate = 1000})},
      {"invalid data chunk length", with_fmt({}, std::vector<std::uint8_t>(6, 0))},
      {"data chunk length is not a multiple of sample size", with_fmt({}, std::vector<std::uint8_t>(5, 0))},
      {"Failed to read enough bytes.", cut},
      {"Failed to read enough bytes.", riff({fmt_chunk({})})},
      {"The wave format of the file is not supported.", with_fmt({.tag = 2})},
      {"The wave format of the file is not supported.",
       with_fmt({.tag = 0xFFFE,
                 .extra =
                     [] {
                       // The extra bytes begin with the extension size (2), the valid bits (2) and
                       // the channel mask (4), so index 8 is the first byte of the sub-format.
                       auto e = extensible(22, 16, false);
                       e[8] = 2;  // neither the integer nor the float sub-format
                       return e;
                     }()})},
  };
  test_support::TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    write_file(dir / "crafted.wav", row.bytes);
    auto wav = open_wav(dir / "crafted.wav");
    // The refusal has to come from open_wav itself; no samples are requested for these files.
    ASSERT_FALSE(wav.has_value());
    EXPECT_EQ(wav.error().message, row.error);
  }
  auto missing = open_wav(dir / "absent.wav");
  ASSERT_FALSE(missing.has_value());
  // The reader gives the bare system text; the program's own message puts "Failed to open WAV: "
  // in front of it.
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

// Sample formats sox writes, read back against libsndfile's float samples.
TEST(SepbenchWavReaderTest, FormatsMatchLibsndfile) {
  if (!test_support::have_program("sox")) GTEST_SKIP() << "sox missing";
  test_support::TempDir dir;
  struct Row {
    std::vector<std::string> encoding;
    SampleFormat format;
    // Used for the trace and the file name only; the layout check below compares the format, not
    // the width.
    int bits;
  };
  const std::vector<Row> rows = {
      {{"-e", "unsigned-integer", "-b", "8"}, SampleFormat::Int, 8},
      {{"-e", "signed-integer", "-b", "16"}, SampleFormat::Int, 16},
      {{"-e", "signed-integer", "-b", "24"}, SampleFormat::Int, 24},
      {{"-e", "signed-integer", "-b", "32"}, SampleFormat::Int, 32},
      {{"-e", "floating-point", "-b", "32"}, SampleFormat::Float, 32},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bits);
    // The f suffix keeps the 32-bit float file apart from the 32-bit integer one: tone32f.wav and
    // tone32.wav.
    const auto wav_path = dir / fmt::format("tone{}{}.wav", row.bits, row.format == SampleFormat::Float ? "f" : "");
    std::vector<std::string> argv = {"sox", "-R", "-n", "-r", "44100", "-c", "2"};
    // sox applies format options to the file name that follows them, so the encoding has to come
    // before the output path.
    argv.insert(argv.end(), row.encoding.begin(), row.encoding.end());
    argv.push_back(wav_path.string());
    // Each channel gets its own tone, 440 Hz and 1000 Hz, so swapped or wrongly interleaved
    // channels would not match the reference.
    for (const char* a : {"synth", "0.05", "sine", "440", "sine", "1000", "vol", "0.9"}) argv.emplace_back(a);
    auto made = test_support::run(argv);
    ASSERT_EQ(made.exit_code, 0) << made.err;

    const auto ref_path = dir / "ref.f32";
    // Writes the samples as bare little-endian 32-bit floats, frame by frame, which is the order
    // read_samples is compared in.
    const std::vector<std::string> ref_argv = {"/usr/bin/python3", "-c",
                                               "import sys, soundfile as sf; d, _ = sf.read(sys.argv[1], "
                                               "dtype='float32'); d.astype('<f4').tofile(sys.argv[2])",
                                               wav_path.string(), ref_path.string()};
    auto ref = test_support::run(ref_argv);
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    const auto expected = tessel_test::read_f32(ref_path);

    auto wav = open_wav(wav_path);
    ASSERT_TRUE(wav.has_value()) << wav.error().message;
    EXPECT_EQ(wav->layout.channels, 2);
    EXPECT_EQ(wav->layout.sample_rate, 44100u);
    EXPECT_EQ(wav->layout.format, row.format);
    auto samples = read_samples(*wav);
    ASSERT_TRUE(samples.has_value());
    // Both sizes count single values, not frames. The check must stop the test, as the loop below
    // indexes both lists.
    ASSERT_EQ(samples->size(), expected.size());
    // No tolerance: the scaling of integers has to equal libsndfile's, where a 16-bit value of
    // 16384 becomes 16384 / 32768 = 0.5.
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ((*samples)[i], expected[i]) << i;
  }
}

TEST(SepbenchWavReaderTest, CraftedSamples) {
  test_support::TempDir dir;
  // 32-bit integers: full negative scale is -1.0.
  std::vector<std::uint8_t> i32;
  put(i32, 0x80000000u, 4);
  // 2^30 divided by the full scale of 2^31 gives 0.5.
  put(i32, 0x40000000u, 4);
  // With a plain fmt chunk 32-bit integers are accepted, whereas the refusal table has them
  // rejected when the chunk carries two extra bytes.
  write_file(dir / "i32.wav", riff({fmt_chunk({.bits = 32}), data_chunk(i32)}));
  // 24-bit samples in 4-byte containers (extensible, valid bits 24), a fact
  // chunk and an odd-sized unknown chunk before the data.
  std::vector<std::uint8_t> i24;
  // The container's top byte is zero, so the sign must be taken from bit 23. Read as a plain
  // 32-bit number this would be +8388608 instead of -8388608, which scales to -1.0.
  put(i24, 0x800000u, 4);
  put(i24, 0x7FFFFFu, 4);
  std::vector<std::uint8_t> fact = {'f', 'a', 'c', 't', 4, 0, 0, 0, 1, 0, 0, 0};
  // The size field says 3, but RIFF pads chunks to an even length, so 4 bytes must be skipped;
  // otherwise the search for the data chunk would go on one byte too early.
  std::vector<std::uint8_t> odd = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  write_file(dir / "i24.wav", riff({fmt_chunk({.tag = 0xFFFE, .bits = 32, .extra = extensible(22, 24, false)}), fact,
                                    odd, data_chunk(i24)}));
  // The data chunk claims more than the file holds.
  write_file(dir / "short.wav", riff({fmt_chunk({}), data_chunk({1, 0, 2, 0}, 8)}));

  auto a = open_wav(dir / "i32.wav");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*read_samples(*a), (std::vector<float>{-1.0f, 0.5f}));
  auto b = open_wav(dir / "i24.wav");
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ(*read_samples(*b), (std::vector<float>{-1.0f, 8388607.0f / 8388608.0f}));
  // Opening succeeds although the header claims 8 data bytes and only 4 are there; the shortage is
  // an error of read_samples, which returns no partial result.
  auto c = open_wav(dir / "short.wav");
  ASSERT_TRUE(c.has_value());
  auto samples = read_samples(*c);
  ASSERT_FALSE(samples.has_value());
  EXPECT_EQ(samples.error().message, "Failed to read enough bytes.");
}

}  // namespace
