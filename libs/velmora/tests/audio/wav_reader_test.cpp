// The WAV reader: refusals with their texts (one crafted header each), sample
// conversion against libsndfile on files written by sox and ffmpeg, and the
// two reading modes on files that end early or never state their length.

#include "velmora/audio/wav_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wav_builder.h"

namespace {

using namespace test_support::wav;
using namespace velmora::audio;
namespace fs = std::filesystem;

using test_support::read_bytes;
using test_support::write_file;

// Whole 4-byte values are copied and a tail shorter than that is dropped by the division. The
// bytes are taken in host order, so this matches the '<f4' data written below only on a
// little-endian machine. memcpy is used because a byte buffer need not be aligned for float.
std::vector<float> read_f32(const fs::path& path) {
  const auto bytes = read_bytes(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// libsndfile's float samples of a file, interleaved.
std::vector<float> libsndfile_samples(const fs::path& wav, const fs::path& scratch) {
  // Each call writes the same scratch file. That works because the samples are loaded into memory
  // before the function returns.
  const auto out = scratch / "ref.f32";
  // The paths travel as arguments, not as part of the script text, so no quoting is needed.
  // always_2d gives mono files a frames-by-channels array as well, and tofile writes it row by
  // row, which is the interleaved order.
  auto ref = test_support::run({"/usr/bin/python3", "-c",
                                "import sys, soundfile as sf; d, _ = sf.read(sys.argv[1], dtype='float32', "
                                "always_2d=True); d.astype('<f4').tofile(sys.argv[2])",
                                wav.string(), out.string()});
  // An ASSERT would not compile here: it returns void, and this function returns a vector.
  EXPECT_EQ(ref.exit_code, 0) << ref.err;
  return read_f32(out);
}

// The span only borrows the vector's storage, so the vector must outlive every use of it.
std::span<const std::byte> as_bytes(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
}

// Each row starts from a header the builder makes by default and changes what should trigger one
// message. The exact text also fixes which check comes first when several would apply: five data
// bytes are neither whole frames nor whole samples, and the sample message is the one expected.
TEST(WavReaderTest, RefusedHeaders) {
  struct Row {
    std::string error;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<std::uint8_t> pcm(8, 0);
  // The default eight data bytes are two whole frames of 16-bit stereo, so a row that changes only
  // the format fields cannot be refused for its data length.
  auto with_fmt = [&](FmtFields f, std::vector<std::uint8_t> data = std::vector<std::uint8_t>(8, 0)) {
    return riff({fmt_chunk(f), data_chunk(data)});
  };
  // Offset 3 is the last letter of "RIFF" and offset 11 the last letter of "WAVE"; one wrong byte
  // in either tag must be enough.
  auto not_riff = with_fmt({});
  not_riff[3] = 'X';
  auto not_wave = with_fmt({});
  not_wave[11] = 'X';
  auto cut = with_fmt({});
  // The RIFF header takes 12 bytes and the chunk header 8, so the format fields begin at offset
  // 20. A cut at 30 leaves 10 of their 16 bytes.
  cut.resize(30);
  // Some refusals depend on several fields. 24 bits with a block of 4 over two channels leaves 2
  // bytes, or 16 bits, per sample, which is too small. 32-bit integers are refused only in the row
  // whose format chunk carries the two extra size bytes; the crafted samples test reads them from
  // a plain chunk. Six data bytes are three whole samples but one and a half frames.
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
                       // The extension holds its own size (2 bytes), the valid bits (2) and the
                       // channel mask (4), so the sub-format starts at index 8.
                       auto e = extensible(22, 16, false);
                       e[8] = 2;  // neither the integer nor the float sub-format
                       return e;
                     }()})},
  };
  test_support::TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    write_file(dir / "crafted.wav", row.bytes);
    auto info = probe_wav(dir / "crafted.wav");
    // error() may only be called when there is no value, so this check has to stop the test rather
    // than let it go on.
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message, row.error);
    // Lenient mode forgives data that ends early, not a bad header, so both modes must give the
    // message that probing the file gave.
    for (auto mode : {WavReadMode::Strict, WavReadMode::Lenient}) {
      auto audio = read_wav(as_bytes(row.bytes), mode);
      ASSERT_FALSE(audio.has_value());
      EXPECT_EQ(audio.error().message, row.error);
    }
  }
}

// Paths that name no readable regular file fail at once with kind "io"; a
// FIFO is refused without waiting for a writer.
TEST(WavReaderTest, RefusesWhatIsNotARegularFile) {
  test_support::TempDir dir;
  // Mode 0600 lets the owner open the FIFO for reading and writing, so a refusal cannot come from
  // missing permissions.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  struct Row {
    const char* name;
    fs::path path;
    std::string error;
  };
  const Row rows[] = {
      {"missing file", dir / "absent.wav", "No such file or directory"},
      {"folder", dir.path(), "not a regular file"},
      {"FIFO without a writer", dir / "pipe.wav", "not a regular file"},
      {"character device", "/dev/zero", "not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // std::launch::async forces a separate thread. A deferred task would run only inside get(),
    // and wait_for could never see it as ready or time out. Capturing row by reference works
    // because the future is finished before the loop moves on.
    auto answers = std::async(std::launch::async, [&] { return std::pair(probe_wav(row.path), read_wav(row.path)); });
    // A future from std::async also waits in its destructor, so leaving the loop body with a
    // blocked reader would hang the test. Opening the FIFO for both reading and writing does not
    // block on Linux and supplies the writer that a blocked open waits for.
    if (answers.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Let a reader held by the FIFO go, so that the test ends.
      const int release = ::open(row.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ADD_FAILURE() << "the reader waited on " << row.path;
      // The descriptor must stay open until both calls are done. If it were closed after the first
      // one got through, the second could block in its own open.
      answers.wait();
      if (release >= 0) ::close(release);
      continue;
    }
    auto [info, audio] = answers.get();
    ASSERT_FALSE(info.has_value());
    // The whole error is compared, so the kind counts as well as the text.
    EXPECT_EQ(info.error(), (common::Error{"io", row.error}));
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error(), (common::Error{"io", row.error}));
  }
}

// Files written by sox and ffmpeg, read in both modes, against libsndfile's
// float samples to the last bit.
TEST(WavReaderTest, FilesFromSoxAndFfmpegMatchLibsndfile) {
  // GTEST_SKIP returns from the test body, so one missing program skips all the rows.
  for (const char* program : {"sox", "ffmpeg"}) {
    if (!test_support::have_program(program)) GTEST_SKIP() << program << " missing";
  }
  test_support::TempDir dir;
  // The encoding options go in after the null input and before the output path, which makes them
  // describe the file written. -R keeps sox's random numbers, and so its dither, the same from run
  // to run. At 44100 Hz, 0.05 seconds give 2205 frames.
  auto sox = [&](const std::string& name, std::vector<std::string> encoding, const std::string& channels) {
    const auto path = dir / name;
    std::vector<std::string> argv = {"sox", "-R", "-n", "-r", "44100", "-c", channels};
    argv.insert(argv.end(), encoding.begin(), encoding.end());
    argv.push_back(path.string());
    for (const char* a : {"synth", "0.05", "sine", "440", "sine", "1000", "sine", "3000", "vol", "0.9"})
      argv.emplace_back(a);
    auto made = test_support::run(argv);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  };
  // ffmpeg applies options to the next file named, so these must follow -i to reach the output. -y
  // keeps it from asking before it overwrites a file.
  auto ffmpeg = [&](const fs::path& in, const std::string& name, std::vector<std::string> options) {
    const auto path = dir / name;
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", in.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path.string());
    auto made = test_support::run(argv);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  };
  // This file is a row of its own and also the input of every ffmpeg conversion below, so it has
  // to be made first.
  const auto s24 = sox("s24.wav", {"-e", "signed-integer", "-b", "24"}, "2");

  // ffmpeg writes 32-bit integers as an extensible file; 24-bit writers mark
  // such a file's valid bits 24 and keep the samples in the high bytes.
  const auto c32 = ffmpeg(s24, "c32.wav", {"-c:a", "pcm_s32le"});
  auto in32 = read_bytes(c32);
  // The tag is stored low byte first: 0xFE | 0xFF << 8 is 0xFFFE. Offset 38 holds the valid bits
  // only in an extensible header, so this is checked before that byte is changed.
  ASSERT_EQ(in32[20] | (in32[21] << 8), 0xFFFE);
  ASSERT_EQ(in32[34], 32);
  // Only the valid bits change and the container at offset 34 stays 32, so the row expects 24 bits
  // in 4 bytes. The samples came from a 24-bit file, so their lowest byte carries nothing that
  // could be lost.
  in32[38] = 24;  // valid bits per sample
  write_file(dir / "c24in32.wav", in32);

  // Written to a pipe, ffmpeg cannot come back to fill in the sizes.
  const auto piped = dir / "streamed.wav";
  // The cat matters: with a plain redirect, ffmpeg's output would be a regular file in which it
  // could seek back. "-f wav" is needed because "-" has no extension to choose a format from.
  auto streamed = test_support::run({"sh", "-c",
                                     fmt::format("ffmpeg -hide_banner -loglevel error -i '{}' -c:a pcm_s16le -f wav - "
                                                 "| cat > '{}'",
                                                 s24.string(), piped.string())});
  ASSERT_EQ(streamed.exit_code, 0) << streamed.err;

  struct Row {
    std::string name;
    fs::path path;
    SampleFormat format;
    // The bits that carry the sample; the next field is the size of its container, which can be
    // larger.
    int bits;
    int bytes;
    int channels;
    bool streamed;
  };
  // The files are made while this table is being built, so every sox and ffmpeg run is over before
  // the first row is checked.
  const std::vector<Row> rows = {
      {"u8", sox("u8.wav", {"-e", "unsigned-integer", "-b", "8"}, "2"), SampleFormat::Int, 8, 1, 2, false},
      {"s16", sox("s16.wav", {"-e", "signed-integer", "-b", "16"}, "2"), SampleFormat::Int, 16, 2, 2, false},
      {"s24", s24, SampleFormat::Int, 24, 3, 2, false},
      {"s32", sox("s32.wav", {"-e", "signed-integer", "-b", "32"}, "2"), SampleFormat::Int, 32, 4, 2, false},
      {"f32", sox("f32.wav", {"-e", "floating-point", "-b", "32"}, "2"), SampleFormat::Float, 32, 4, 2, false},
      {"mono s16", sox("m16.wav", {"-e", "signed-integer", "-b", "16"}, "1"), SampleFormat::Int, 16, 2, 1, false},
      {"5.1 s16 extensible", ffmpeg(s24, "six.wav", {"-c:a", "pcm_s16le", "-ac", "6"}), SampleFormat::Int, 16, 2, 6,
       false},
      {"24 bits in 32", dir / "c24in32.wav", SampleFormat::Int, 24, 4, 2, false},
      {"streamed s16", piped, SampleFormat::Int, 16, 2, 2, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto expected = libsndfile_samples(row.path, dir.path());
    // With an empty reference the sample loop would compare nothing and pass.
    ASSERT_FALSE(expected.empty());
    auto info = probe_wav(row.path);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->layout.channels, row.channels);
    EXPECT_EQ(info->layout.sample_rate, 44100u);
    EXPECT_EQ(info->layout.format, row.format);
    EXPECT_EQ(info->layout.bits_per_sample, row.bits);
    EXPECT_EQ(info->layout.bytes_per_sample, row.bytes);
    EXPECT_EQ(info->streamed, row.streamed);
    // The reference is interleaved, so its size is frames times channels. For the streamed file
    // this shows that the frames are counted from what is there, not from the stated size.
    EXPECT_EQ(info->present_frames() * row.channels, expected.size());
    // Strict mode is expected to read the streamed file too, because its data ends on a whole
    // frame. The crafted streamed row, which ends in half a sample, is refused.
    for (auto mode : {WavReadMode::Strict, WavReadMode::Lenient}) {
      auto audio = read_wav(row.path, mode);
      ASSERT_TRUE(audio.has_value()) << audio.error().message;
      EXPECT_EQ(audio->layout.channels, row.channels);
      ASSERT_EQ(audio->samples.size(), expected.size());
      // The comparison is exact, without a tolerance, and stops at the first sample that differs,
      // giving its index.
      for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(audio->samples[i], expected[i]) << i;
    }
  }
}

// Crafted files: the scale of each width, narrow samples in wide containers,
// and what each mode makes of data that ends early or has no stated length.
TEST(WavReaderTest, CraftedSamplesAndModes) {
  // Values are given as raw bit patterns, so negative samples are written unsigned: 0xC000 in two
  // bytes is -16384.
  auto samples_of = [](std::initializer_list<std::uint32_t> values, int bytes) {
    std::vector<std::uint8_t> out;
    for (auto v : values) put(out, v, bytes);
    return out;
  };
  const auto fact = std::vector<std::uint8_t>{'f', 'a', 'c', 't', 4, 0, 0, 0, 1, 0, 0, 0};
  // The stated size is 3, but RIFF pads chunks to an even length, so four bytes must be skipped. A
  // walk that ignored the padding would look for the next tag one byte too early.
  const auto odd = std::vector<std::uint8_t>{'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  // A 64-bit float extensible file: a header the reader accepts, samples it does not convert.
  auto f64 = riff({fmt_chunk({.tag = 0xFFFE, .bits = 64, .extra = extensible(22, 64, true)}),
                   data_chunk(std::vector<std::uint8_t>(32, 0))});
  // Six bytes of samples are present and one more is added, so the file ends in the middle of its
  // second frame.
  auto streamed_odd = riff({fmt_chunk({}), data_chunk(samples_of({1, 2, 3}, 2), 0xFFFFFFFF)});
  streamed_odd.push_back(0x7F);  // half a sample
  // Data size 0 before bytes that read as a tag chunk ("LIST", 4, "INFO"):
  // a finished empty file as our own writer makes it, or, with a RIFF size
  // that was never filled in or that ends at the data chunk, samples.
  const auto list = std::vector<std::uint8_t>{'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
  // The RIFF size decides how this is read. The form type (4), the format chunk (24) and the empty
  // data header (8) make 36, so a size of 36 ends at the data chunk and leaves the tag chunk
  // outside. The full size is 48 and takes it in.
  const auto empty_then_tags = riff({fmt_chunk({}), data_chunk({}, 0), list});
  auto with_riff_size = [&](std::uint32_t size) {
    auto bytes = empty_then_tags;
    // The RIFF size sits at offsets 4 to 7, low byte first: 36 becomes 0x24, 0, 0, 0.
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return bytes;
  };
  // The twelve tag bytes read as six 16-bit samples: 'L' 'I' is 0x4C 0x49, hence 0x494C, and the
  // size 4 becomes the samples 4 and 0.
  const std::vector<float> list_as_samples = {0x494C / 32768.0f, 0x5453 / 32768.0f, 4 / 32768.0f, 0.0f,
                                              0x4E49 / 32768.0f, 0x4F46 / 32768.0f};

  const std::string short_read(kShortRead);
  const std::string unsupported(kUnsupported);
  struct Row {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::vector<float> strict;  // samples, empty with an error
    // An empty error means the read must succeed, so a row with neither samples nor error expects
    // a valid result with no samples.
    std::string strict_error;
    std::vector<float> lenient;
    std::string lenient_error;
  };
  // Each width is divided by its own full scale: 0x40000000 / 2^31 is 0.5, 0x080000 / 2^23 is
  // 0.0625, and an 8-bit 192 gives (192 - 128) / 128 = 0.5. In the file cut short, 6 of 16 stated
  // bytes are present; lenient mode returns the three samples and a zero to fill the second frame.
  // The streamed row's lone byte 0x7F is likewise replaced by zero, not converted.
  const std::vector<Row> rows = {
      {"32-bit full negative scale",
       riff({fmt_chunk({.bits = 32}), data_chunk(samples_of({0x80000000u, 0x40000000u}, 4))}),
       {-1.0f, 0.5f},
       "",
       {-1.0f, 0.5f},
       ""},
      {"24 valid bits in 4 bytes sit in the high bytes",
       riff({fmt_chunk({.tag = 0xFFFE, .bits = 32, .extra = extensible(22, 24, false)}), fact, odd,
             data_chunk(samples_of({0x80000000u, 0x7FFFFF00u}, 4))}),
       {-1.0f, 8388607.0f / 8388608.0f},
       "",
       {-1.0f, 8388607.0f / 8388608.0f},
       ""},
      {"20 valid bits in 3 bytes",
       riff({fmt_chunk({.tag = 0xFFFE, .bits = 24, .extra = extensible(22, 20, false)}),
             data_chunk(samples_of({0x800000u, 0x080000u}, 3))}),
       {-1.0f, 0.0625f},
       "",
       {-1.0f, 0.0625f},
       ""},
      {"8-bit centred",
       riff({fmt_chunk({.channels = 1, .bits = 8}), data_chunk({0, 128, 192, 0})}),
       {-1.0f, 0.0f, 0.5f, -1.0f},
       "",
       {-1.0f, 0.0f, 0.5f, -1.0f},
       ""},
      {"data cut short: present frames, the partial one completed",
       riff({fmt_chunk({}), data_chunk(samples_of({0x4000, 0x2000, 0xC000}, 2), 16)}),
       {},
       short_read,
       {0.5f, 0.25f, -0.5f, 0.0f},
       ""},
      {"streamed: to the end of the file, not 4 GiB",
       streamed_odd,
       {},
       short_read,
       {1 / 32768.0f, 2 / 32768.0f, 3 / 32768.0f, 0.0f},
       ""},
      {"data size 0, never filled in: to the end of the file, as streamed",
       riff({fmt_chunk({}), data_chunk(samples_of({1, 2, 3, 4}, 2), 0)}),
       {1 / 32768.0f, 2 / 32768.0f, 3 / 32768.0f, 4 / 32768.0f},
       "",
       {1 / 32768.0f, 2 / 32768.0f, 3 / 32768.0f, 4 / 32768.0f},
       ""},
      {"data size 0 with a tag chunk after it: finished, no samples", empty_then_tags, {}, "", {}, ""},
      {"data size 0, RIFF size 0: never finished", with_riff_size(0), list_as_samples, "", list_as_samples, ""},
      {"data size 0, RIFF size 0xFFFFFFFF: never finished", with_riff_size(0xFFFFFFFF), list_as_samples, "",
       list_as_samples, ""},
      {"data size 0, the RIFF size ends at the data chunk: never finished", with_riff_size(36), list_as_samples, "",
       list_as_samples, ""},
      {"64-bit floats", f64, {}, unsupported, {}, unsupported},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto strict = read_wav(as_bytes(row.bytes), WavReadMode::Strict);
    if (row.strict_error.empty()) {
      ASSERT_TRUE(strict.has_value()) << strict.error().message;
      // Exact equality is fair here, since every expected value is an integer over a power of two
      // that fits a float's 24-bit significand.
      EXPECT_EQ(strict->samples, row.strict);
    } else {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error().message, row.strict_error);
    }
    auto lenient = read_wav(as_bytes(row.bytes), WavReadMode::Lenient);
    if (row.lenient_error.empty()) {
      ASSERT_TRUE(lenient.has_value()) << lenient.error().message;
      EXPECT_EQ(lenient->samples, row.lenient);
    } else {
      ASSERT_FALSE(lenient.has_value());
      EXPECT_EQ(lenient.error().message, row.lenient_error);
      // The kind is checked only where lenient mode fails, and the one row that does so is the
      // 64-bit float file.
      EXPECT_EQ(lenient.error().kind, "unsupported");
    }
  }
}

// The walk to the samples is bounded: the samples behind as many chunks as
// are walked are read, one chunk more is refused in either mode (never
// walked for ever), with a kind of its own.
TEST(WavReaderTest, ChunkWalkIsBounded) {
  auto behind_chunks = [](std::size_t junk) {
    std::vector<std::vector<std::uint8_t>> chunks = {fmt_chunk({.channels = 1})};
    // A chunk of size 0 is just its 8-byte header, so the walk gets past it with no payload to
    // skip.
    for (std::size_t i = 0; i < junk; ++i) chunks.push_back({'j', 'u', 'n', 'k', 0, 0, 0, 0});
    // The two bytes are 0x4000, or 16384 / 32768 = 0.5, in a single mono frame.
    chunks.push_back(data_chunk({0x00, 0x40}));
    return riff(chunks);
  };
  struct Row {
    std::string name;
    std::size_t junk;  // empty chunks between "fmt " and "data"
    bool read;
  };
  // The format and data chunks count towards the limit too: kMaxChunks - 2 empty ones make exactly
  // kMaxChunks in all, and one more goes over it.
  const Row rows[] = {{"as many chunks as are walked", kMaxChunks - 2, true},
                      {"one chunk more", kMaxChunks - 1, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = behind_chunks(row.junk);
    for (auto mode : {WavReadMode::Strict, WavReadMode::Lenient}) {
      auto audio = read_wav(as_bytes(bytes), mode);
      // This has to stop the test on a mismatch, because the branches below use the value or the
      // error according to row.read.
      ASSERT_EQ(audio.has_value(), row.read);
      if (row.read) {
        EXPECT_EQ(audio->samples, std::vector<float>{0.5f});
      } else {
        EXPECT_EQ(audio.error().message, kTooManyChunks);
        EXPECT_EQ(audio.error().kind, kTooManyChunksKind);
      }
    }
  }
}

}  // namespace
