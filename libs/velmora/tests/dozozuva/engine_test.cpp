/*
 * Runs whole conversion jobs on a real runtime and checks the files and reports they leave behind.
 * A test makes its input with sox, describes the work with JobBuilder, and passes it with an
 * engine to run(), which waits for the job, so the output can be read straight afterwards. The
 * engine's in-memory limit is the lever: a large one has the job load the whole signal, a tiny one
 * makes it stream, and many tests put the same job through both. Results are judged by soundfile,
 * ffprobe and soxi, or byte for byte against the project's own decoder, dither and WAV encoder.
 */
#include "velmora/dozozuva/engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/runtime.h"
#include "support/audio_fixtures.h"
#include "test_support/temp_dir.h"
#include "velmora/dozozuva/decode/decoder.h"
#include "velmora/dozozuva/encode/wav_encoder.h"
#include "velmora/dozozuva/pipeline.h"

namespace {

using namespace velmora::dozozuva;
using dozozuva_test::must_run;
namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
  const auto bytes = dozozuva_test::read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// The limit is set while the engine is still mutable; callers get it as const and can share it
// between jobs. An input larger than max_bytes is streamed, and permits is the number of slots in
// the job semaphore.
std::shared_ptr<const DozozuvaEngine> engine_with(std::uint64_t max_bytes, std::size_t permits = 2) {
  auto e = std::make_shared<DozozuvaEngine>(permits);
  e->max_in_memory_bytes = max_bytes;
  return e;
}

// GoogleTest builds a new fixture for each test, so each has its own runtime and its own
// directory, and fixed names such as in.wav cannot collide between tests.
class JobRun : public ::testing::Test {
 protected:
  // get() blocks until the job has ended, whether it succeeded or failed. No job started here is
  // still writing when the test looks at the output or the directory goes away.
  common::Result<JobReport> run(std::shared_ptr<const DozozuvaEngine> engine, Job job) {
    return run_dozozuva_job(runtime_, std::move(engine), std::move(job)).get();
  }
  // The output is a hidden file beside the stem: vocals.wav gives .dozozuva_vocals.wav in the same
  // directory. Staying in one directory keeps both on one file system, which the later rename
  // needs.
  Job stem_job(const fs::path& stem, std::uint8_t profile) {
    auto job = JobBuilder()
                   .input(FilePath{stem})
                   .output(FilePath{stem.parent_path() / (".dozozuva_" + stem.filename().string())})
                   .profile(profile)
                   .tags(TagsStrip{})
                   .build();
    // EXPECT, because ASSERT returns without a value and so can't be used in a function that
    // returns a Job.
    EXPECT_TRUE(job);
    return *job;
  }
  common::Runtime runtime_{{.workers = 2}};
  test_support::TempDir dir_;
};

// A separated stem (32-bit float) converted in place, the way the separation
// jobs do it: the temporary output renamed over the stem.
TEST_F(JobRun, ConvertsStemsInPlaceOnBothPaths) {
  struct Row {
    const char* name;
    std::uint8_t profile;
    // The stem is 57330 frames of 8 bytes, about 459 kB, so a limit of 1000 always streams it.
    std::uint64_t max_bytes;  // small: the streaming path
    unsigned bits;
    const char* subtype;
  } rows[] = {
      {"core stem, whole buffer", 7, kMaxInMemoryBytes, 24, "PCM_24"},
      {"lite stem, whole buffer", 1, kMaxInMemoryBytes, 16, "PCM_16"},
      {"core stem, streamed", 7, 1000, 24, "PCM_24"},
      {"lite stem, streamed", 1, 1000, 16, "PCM_16"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path stem = dir_ / "vocals.wav";
    must_run(
        {"sox",         "-r",    "44100", "-n",   "-r",  "44100", "-c",   "2",   "-b", "32", "-e", "floating-point",
         stem.string(), "synth", "1.3",   "sine", "220", "sine",  "3300", "vol", "0.8"});
    // Read before the job runs, since the rename below replaces these samples with the converted
    // ones.
    const auto source = dozozuva_test::read_with_soundfile(stem);
    auto report = run(engine_with(row.max_bytes), stem_job(stem, row.profile));
    ASSERT_TRUE(report) << report.error().message;
    // The stem is already at 44100 Hz, so no "dragonbone" stage appears; the reports further down
    // show it where the rate changes.
    EXPECT_EQ(report->stages, std::vector<std::string>({"dragonglass", "dither", "dawn"}));
    EXPECT_EQ(report->output, (dir_ / ".dozozuva_vocals.wav").string());
    // The rename replaces the float stem in one step. The next row makes a new one with sox under
    // the same name.
    fs::rename(report->output, stem);

    const std::string info = dozozuva_test::python(
        "import sys, soundfile as sf\ni = sf.info(sys.argv[1])\nprint(i.samplerate, i.channels, i.frames, i.subtype)\n",
        {stem.string()});
    // Only the sample format may change; rate, channels and frame count must match the source.
    EXPECT_EQ(info, fmt::format("44100 2 {} {}\n", source.frames(), row.subtype));
    const auto ints = dozozuva_test::read_ints_with_soundfile(stem);
    ASSERT_EQ(ints.size(), source.samples.size());
    const double scale = row.bits == 16 ? 32767.0 : 8388607.0;
    double worst = 0;
    for (std::size_t i = 0; i < ints.size(); ++i) {
      // Soundfile returns the values left-justified in 32 bits, so the shift is 16 for 16-bit
      // files and 8 for 24-bit ones.
      const double got = static_cast<double>(ints[i] >> (32 - row.bits));
      // The error is counted in output steps. A sample of 0.5 at 16 bits is 16383.5 steps, so any
      // stored value from 16382 to 16385 passes the 1.5 limit below.
      worst = std::max(worst, std::fabs(got - source.samples[i] * scale));
    }
    EXPECT_LE(worst, 1.5) << "dither of at most one step plus rounding";
  }
}

// The path is visible in the dither: the streaming path restarts the noise in
// every 4096-frame chunk, so a constant input repeats its noise every chunk.
bool streamed(const fs::path& output) {
  // Works only on mono files, where 4096 samples are 4096 frames, and only with a constant input,
  // where the dither is all that varies. Equal first and second chunks mean the noise restarted.
  // Files under three chunks (12288 samples) count as not streamed.
  const auto ints = dozozuva_test::read_ints_with_soundfile(output);
  if (ints.size() < 3 * 4096) return false;
  for (std::size_t i = 0; i < 4096; ++i)
    if (ints[i] != ints[i + 4096]) return false;
  return true;
}

TEST_F(JobRun, ChoosesThePathBySizeThenDuration) {
  // A sine of 0 Hz shifted by 0.1 is a constant signal. -D turns off sox's own dither, whose noise
  // would differ from chunk to chunk and hide the repetition that streamed() looks for. Two
  // seconds at 8000 Hz are 16000 samples, enough for its three chunks.
  const fs::path small = dir_ / "dc.wav";
  must_run({"sox", "-D", "-r", "8000", "-n", "-r", "8000", "-c", "1", "-b", "16", small.string(), "synth", "2", "sine",
            "0", "dcshift", "0.1"});
  // The measured size puts the limit right at the edge: one byte less streams the file, the exact
  // size does not.
  const auto size = fs::file_size(small);
  // Eight bits at 8000 Hz keep ten minutes to about 4.8 MB. This file and the next differ by half
  // a second, only 4000 bytes, so with the same limit it is the duration that separates them.
  const fs::path at_limit = dir_ / "dc600.wav";
  must_run({"sox", "-D", "-r", "8000", "-n", "-r", "8000", "-c", "1", "-b", "8", at_limit.string(), "synth", "600",
            "sine", "0", "dcshift", "0.1"});
  const fs::path over_limit = dir_ / "dc601.wav";
  must_run({"sox", "-D", "-r", "8000", "-n", "-r", "8000", "-c", "1", "-b", "8", over_limit.string(), "synth", "600.5",
            "sine", "0", "dcshift", "0.1"});
  struct Row {
    const char* name;
    fs::path input;
    std::uint64_t max_bytes;
    bool streams;
  } rows[] = {
      {"larger than the limit", small, size - 1, true},
      {"exactly the limit", small, size, false},
      {"exactly 600 s", at_limit, kMaxInMemoryBytes, false},
      {"over 600 s", over_limit, kMaxInMemoryBytes, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Profile 1 writes 16 bits with dither and keeps the input's rate, so the noise reaches the
    // output in chunks of the original length.
    auto job = JobBuilder().input(FilePath{row.input}).output(FilePath{dir_ / "out.wav"}).profile(1).build();
    ASSERT_TRUE(job);
    auto report = run(engine_with(row.max_bytes), *job);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(streamed(dir_ / "out.wav"), row.streams);
  }
}

// The job writes a WAV output while it reads the input; the file must be
// byte for byte what the WAV encoder makes of the decoded signal after the
// dither stage: one pass of the noise over the whole signal, or (streamed)
// the noise from the seed in every chunk of 4096 frames. Lengths that end
// inside a piece, inside a chunk and with no frame at all; a header of each
// form; PCM that needs conversion.
// Appends a RIFF chunk of 8 bytes (two frames of large stereo floats) and
// counts it in the RIFF size.
void append_chunk(const fs::path& path, const char* tag) {
  auto bytes = dozozuva_test::read_bytes(path);
  bytes.insert(bytes.end(), tag, tag + 4);
  // The first four bytes are the chunk's size, 8, in little-endian order. The size is even, so
  // RIFF asks for no padding byte.
  const std::uint8_t body[] = {8, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xBF};  // 1.0f, -0.5f
  bytes.insert(bytes.end(), std::begin(body), std::end(body));
  // The RIFF size leaves out the first 8 bytes, the tag and the size field itself: a file of 108
  // bytes stores 100. The loop writes it to bytes 4 to 7, lowest byte first.
  const std::uint32_t riff = static_cast<std::uint32_t>(bytes.size() - 8);
  for (int i = 0; i < 4; ++i) bytes[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(riff >> (8 * i));
  // The whole file is written anew. The stream is a temporary, closed at the end of the statement,
  // so the bytes are on file before a decoder or a job opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The appended chunk holds 32-bit floats, so it would pass as samples of this format if a reader
// took it for audio.
const std::vector<std::string> kFloat2 = {"-c", "2", "-b", "32", "-e", "floating-point"};

TEST_F(JobRun, WavOutputsHoldTheBytesOfTheEncodedSignal) {
  struct Row {
    const char* name;
    std::vector<std::string> format;  // sox output options
    std::vector<std::string> length;  // sox effects
    std::uint8_t profile;             // 1: 16 bits, 7: 24 bits
    std::uint64_t max_bytes;
    // 1001 is one more than a multiple of 8, the size of a stereo float frame, so the file ends
    // inside a frame and not between two.
    std::uintmax_t cut = 0;                // bytes cut off the end: the header then claims more than the file holds
    // With "data" as the tag, a reader has to choose whether the second chunk counts as audio. The
    // expected bytes come from decode_file, so the job must choose as the decoder does.
    std::vector<const char*> chunks = {};  // chunks of 8 bytes appended after the samples
  } rows[] = {
      {"float stereo, 24 bits",
       {"-c", "2", "-b", "32", "-e", "floating-point"},
       {"trim", "0", "3.7"},
       7,
       kMaxInMemoryBytes},
      {"float, 3 channels, 16 bits",
       {"-c", "3", "-b", "32", "-e", "floating-point"},
       {"trim", "0", "1.9"},
       1,
       kMaxInMemoryBytes},
      {"16-bit PCM, 24 bits", {"-c", "2", "-b", "16"}, {"trim", "0", "1.1"}, 7, kMaxInMemoryBytes},
      {"no frames", {"-c", "1", "-b", "32", "-e", "floating-point"}, {"trim", "0", "0"}, 7, kMaxInMemoryBytes},
      {"cut short inside a frame",
       {"-c", "2", "-b", "32", "-e", "floating-point"},
       {"trim", "0", "2.3"},
       7,
       kMaxInMemoryBytes,
       1001},
      {"a chunk after the samples", kFloat2, {"trim", "0", "1.2"}, 7, kMaxInMemoryBytes, 0, {"junk"}},
      {"a second data chunk", kFloat2, {"trim", "0", "1.2"}, 7, kMaxInMemoryBytes, 0, {"junk", "data"}},
      {"cut short, streamed", {"-c", "2", "-b", "32", "-e", "floating-point"}, {"trim", "0", "2.3"}, 7, 1, 1001},
      {"float stereo streamed, 24 bits", {"-c", "2", "-b", "32", "-e", "floating-point"}, {"trim", "0", "3.7"}, 7, 1},
      {"float, 3 channels streamed, 16 bits",
       {"-c", "3", "-b", "32", "-e", "floating-point"},
       {"trim", "0", "1.9"},
       1,
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path input = dir_ / "in.wav";
    std::vector<std::string> make = {"sox", "-r", "48000", "-n", "-r", "48000"};
    make.insert(make.end(), row.format.begin(), row.format.end());
    // Effects run in the order given: four seconds are made first and the row's trim then cuts
    // them. 3.7 s is 177600 frames, 43 whole chunks of 4096 and part of another; a trim to 0
    // leaves a header without samples.
    make.insert(make.end(), {input.string(), "synth", "4", "sine", "300", "sine", "5000", "vol", "0.9"});
    make.insert(make.end(), row.length.begin(), row.length.end());
    must_run(make);
    // Only the file shrinks; the sizes in its header stay, so they promise more data than is
    // there.
    if (row.cut) fs::resize_file(input, fs::file_size(input) - row.cut);
    for (const char* tag : row.chunks) append_chunk(input, tag);
    // Decoded before the job runs, as the starting point of the expected bytes. The job has to
    // agree with this decoder on cut files and extra chunks too.
    auto decoded = decode::decode_file(FilePath{input});
    ASSERT_TRUE(decoded) << decoded.error().message;
    const std::uint8_t bits = row.profile == 1 ? 16 : 24;
    SampleBuffer dithered = *decoded;
    // A limit of one byte marks the streamed rows, as no WAV file is that small.
    if (row.max_bytes == 1) {
      // Counted in floats, not frames: a chunk of three-channel audio is 12288 values, so no frame
      // is split between two chunks.
      const std::size_t chunk = 4096 * std::size_t{decoded->channels};
      for (std::size_t at = 0; at < dithered.samples.size(); at += chunk) {
        // The last part is shorter: 3.7 s of stereo is 355200 floats, which leaves 2944 after 43
        // chunks of 8192.
        const std::size_t n = std::min(chunk, dithered.samples.size() - at);
        // The part is marked mono although it may hold interleaved channels. That relies on the
        // dither drawing its noise value by value, whatever the channel count; if it ever worked
        // per channel, this expectation would have to follow.
        SampleBuffer part{.samples = std::vector<float>(decoded->samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                        decoded->samples.begin() + static_cast<std::ptrdiff_t>(at + n)),
                          .channels = 1};
        // A separate call for each part starts the noise from the seed again, which is how the
        // streaming path behaves.
        part = apply_tpdf_dither(part, bits);
        std::copy(part.samples.begin(), part.samples.end(), dithered.samples.begin() + static_cast<std::ptrdiff_t>(at));
      }
    } else {
      dithered = apply_tpdf_dither(dithered, bits);
    }
    dozozuva_test::MemorySink expected;
    ASSERT_TRUE(encode::WavEncoder(bits == 16 ? encode::WavDepth::Bits16 : encode::WavDepth::Bits24)
                    .encode(dithered, expected));

    auto job = JobBuilder().input(FilePath{input}).output(FilePath{dir_ / "out.wav"}).profile(row.profile).build();
    ASSERT_TRUE(job);
    auto report = run(engine_with(row.max_bytes), *job);
    ASSERT_TRUE(report) << report.error().message;
    const auto got = dozozuva_test::read_bytes(dir_ / "out.wav");
    // Must stop the test on a difference, because the three-iterator std::mismatch below reads as
    // many bytes from the expected data as the output holds.
    ASSERT_EQ(got.size(), expected.data.size());
    const auto differs = std::mismatch(got.begin(), got.end(), expected.data.begin()).first;
    EXPECT_TRUE(differs == got.end()) << "first difference at byte " << (differs - got.begin());
  }
}

// A write that fails part way (the file size limit stops it, as a full disk
// would) fails the job with the system's text and leaves the output path as
// it was: a file that stood there keeps its bytes, and nothing half-written
// is left beside it, on both paths and for each encoder family.
TEST_F(JobRun, AFailedWriteLeavesTheOutputAsItWas) {
  const fs::path input = dir_ / "in.wav";
  must_run({"sox", "-r", "44100", "-n", "-r", "44100", "-c", "2", "-b", "32", "-e", "floating-point", input.string(),
            "synth", "2", "sine", "440"});
  const fs::path out_dir = dir_ / "out";
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG; by default the signal would end
  // the whole test process. The old limits are kept so they can be put back.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  for (std::uint64_t max_bytes : {kMaxInMemoryBytes, std::uint64_t{1}}) {
    for (const char* name : {"out.wav", "out.flac", "out.mp3"}) {
      SCOPED_TRACE(fmt::format("{}, max {}", name, max_bytes));
      fs::remove_all(out_dir);
      fs::create_directories(out_dir);
      const fs::path output = out_dir / name;
      // The bytes that must survive the failed job.
      std::ofstream(output, std::ios::binary) << "an earlier output";
      auto job = JobBuilder().input(FilePath{input}).output(FilePath{output}).profile(1).build();
      ASSERT_TRUE(job);
      rlimit small = old;
      // Only the soft limit is lowered, as a process without privileges can raise that again up to
      // the hard one. The WAV output would take about 353 kB, so 20000 bytes stop it part way.
      small.rlim_cur = 20000;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      // The limit holds for the whole process, workers included, so it is in force for this one
      // call and lifted before anything is checked. Otherwise it would also cut off later writes
      // by the test itself.
      auto report = run(engine_with(max_bytes), *job);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
      ASSERT_FALSE(report);
      // The system's text for EFBIG, which shows the job failed on the write and not for some
      // other reason.
      EXPECT_EQ(report.error().message, "io error: File too large");
      EXPECT_EQ(text_of(output), "an earlier output");
      // One entry is the earlier output alone; a temporary file left behind would make it two.
      EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);
    }
  }
}

// A file that stood at the output path stays as it was when the input is
// not audio, and a job that ends well replaces it whole, leaving nothing
// beside it; on both paths.
TEST_F(JobRun, AnEarlierOutputStaysUntilTheNewOneIsWhole) {
  const fs::path good = dir_ / "good.wav";
  must_run({"sox", "-r", "44100", "-n", "-r", "44100", "-c", "2", "-b", "32", "-e", "floating-point", good.string(),
            "synth", "1", "sine", "440"});
  const fs::path bad = dir_ / "bad.wav";
  // The right first four bytes followed by filler: the start looks like a WAV file, but no WAVE
  // form comes after it. At 4004 bytes it is over the limit of 1, so the second pass sends it down
  // the streaming path.
  std::ofstream(bad, std::ios::binary) << "RIFF" << std::string(4000, '\x7f');
  const fs::path out_dir = dir_ / "out";
  for (std::uint64_t max_bytes : {kMaxInMemoryBytes, std::uint64_t{1}}) {
    SCOPED_TRACE(fmt::format("max {}", max_bytes));
    fs::remove_all(out_dir);
    fs::create_directories(out_dir);
    const fs::path output = out_dir / "song.wav";
    std::ofstream(output, std::ios::binary) << "an earlier output";
    auto failing = JobBuilder().input(FilePath{bad}).output(FilePath{output}).profile(1).build();
    // Building succeeds, as the contents of the input only matter once the job runs.
    ASSERT_TRUE(failing);
    EXPECT_FALSE(run(engine_with(max_bytes), *failing));
    EXPECT_EQ(text_of(output), "an earlier output");
    EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);

    auto working = JobBuilder().input(FilePath{good}).output(FilePath{output}).profile(1).build();
    ASSERT_TRUE(working);
    auto done = run(engine_with(max_bytes), *working);
    ASSERT_TRUE(done) << done.error().message;
    // The report names the path that was asked for, not a temporary name used on the way.
    EXPECT_EQ(done->output, output.string());
    // soxi can only read a bit depth from a proper audio header, so this also shows that the
    // earlier text is gone.
    EXPECT_EQ(must_run({"soxi", "-b", output.string()}).out, "16\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);
  }
}

// A job whose output is its own input reads the whole input before it
// writes: the file ends as a conversion of a copy of it would, on both paths.
TEST_F(JobRun, AnOutputOverItsInputIsReadFirst) {
  for (std::uint64_t max_bytes : {kMaxInMemoryBytes, std::uint64_t{1}}) {
    SCOPED_TRACE(fmt::format("max {}", max_bytes));
    // Made again in each pass, because the job turns it into its own 24-bit output.
    const fs::path song = dir_ / "song.wav";
    const fs::path copy = dir_ / "copy.wav";
    must_run(
        {"sox",         "-r",    "44100", "-n",   "-r",  "44100", "-c",   "2",   "-b", "32", "-e", "floating-point",
         song.string(), "synth", "3",     "sine", "330", "sine",  "4400", "vol", "0.8"});
    // The copy must be taken before the first job changes the song. Overwriting is allowed because
    // the second pass finds the copy of the first.
    fs::copy_file(song, copy, fs::copy_options::overwrite_existing);
    auto over = JobBuilder().input(FilePath{song}).output(FilePath{song}).profile(7).tags(TagsStrip{}).build();
    auto apart =
        JobBuilder().input(FilePath{copy}).output(FilePath{dir_ / "apart.wav"}).profile(7).tags(TagsStrip{}).build();
    ASSERT_TRUE(over && apart);
    // Three seconds are more than 32 chunks of 4096 frames. If the streaming path opened the song
    // for writing while still reading, it would destroy input it had yet to reach.
    auto done = run(engine_with(max_bytes), *over);
    ASSERT_TRUE(done) << done.error().message;
    auto reference = run(engine_with(max_bytes), *apart);
    ASSERT_TRUE(reference) << reference.error().message;
    const auto got = dozozuva_test::read_bytes(song);
    EXPECT_EQ(got.size(), fs::file_size(dir_ / "apart.wav"));
    // Equality to the byte also needs the dither to be the same in both runs, so its noise may not
    // depend on time or on the file's name.
    EXPECT_TRUE(got == dozozuva_test::read_bytes(dir_ / "apart.wav"));
  }
}

TEST_F(JobRun, ReportsTheStagesThatRan) {
  const fs::path at48 = dir_ / "s48.wav";
  must_run({"sox", "-r", "48000", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point", at48.string(),
            "synth", "0.5", "sine", "1000"});
  // Profile 6 turns 48000 Hz into 44100 Hz at 16 bits, on both paths with the same report. Profile
  // 8 keeps the rate and writes 32 bits, so neither "dragonbone" nor "dither" may be listed.
  struct Row {
    std::uint8_t profile;
    std::uint64_t max_bytes;
    std::vector<std::string> stages;
    std::uint32_t rate;
    const char* subtype;
  } rows[] = {
      {6, kMaxInMemoryBytes, {"dragonglass", "dragonbone", "dither", "dawn"}, 44100, "PCM_16"},
      {6, 1000, {"dragonglass", "dragonbone", "dither", "dawn"}, 44100, "PCM_16"},
      {8, kMaxInMemoryBytes, {"dragonglass", "dawn"}, 48000, "PCM_32"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("profile {} max {}", row.profile, row.max_bytes));
    auto job = JobBuilder().input(FilePath{at48}).output(FilePath{dir_ / "r.wav"}).profile(row.profile).build();
    ASSERT_TRUE(job);
    auto report = run(engine_with(row.max_bytes), *job);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->stages, row.stages);
    // Half a second is 24000 frames at 48000 Hz, and 24000 * 44100 / 48000 is 22050. A resampler
    // that kept its filter's delay or lost its tail would miss this count.
    const std::size_t frames = row.rate == 44100 ? 22050 : 24000;  // exact resampled length
    EXPECT_EQ(dozozuva_test::python(
                  "import sys, soundfile as sf\ni = sf.info(sys.argv[1])\nprint(i.samplerate, i.frames, i.subtype)\n",
                  {(dir_ / "r.wav").string()}),
              fmt::format("{} {} {}\n", row.rate, frames, row.subtype));
  }
}

TEST_F(JobRun, FailuresCarryTheirTexts) {
  const fs::path in = dir_ / "in.wav";
  must_run(
      {"sox", "-r", "44100", "-n", "-r", "44100", "-c", "2", "-b", "16", in.string(), "synth", "0.2", "sine", "500"});
  // Takes any kind of output, so the same helper serves the file, bytes and sample buffer rows.
  auto job_for = [&](std::uint8_t profile, JobOutput out) {
    auto job = JobBuilder().input(FilePath{in}).output(std::move(out)).profile(profile).build();
    EXPECT_TRUE(job);
    return *job;
  };
  Job bad_depth = job_for(1, FilePath{dir_ / "d.wav"});
  // Set on the finished job, after the builder is done with it, so the refusal has to come from
  // the run itself. The FLAC depth and the missing input below are placed the same way.
  bad_depth.bit_depth = 20;
  Job bad_flac = job_for(2, FilePath{dir_ / "d.flac"});
  bad_flac.bit_depth = 32;
  Job missing = job_for(1, FilePath{dir_ / "o.wav"});
  missing.input = FilePath{dir_ / "nope.wav"};
  struct Row {
    const char* name;
    Job job;
    // 10 bytes is less than a WAV header, so those rows always stream. The two paths word the same
    // refusal differently, which is why a fault can appear twice with two texts.
    std::uint64_t max_bytes;
    std::string text;
  } rows[] = {
      {"aiff, whole buffer", job_for(10, FilePath{dir_ / "o"}), kMaxInMemoryBytes,
       "output format not supported: aiff (supports WAV, MP3, FLAC, AAC, Opus outputs)"},
      {"aiff, streamed", job_for(10, FilePath{dir_ / "o"}), 10, "output format not supported: aiff (unsupported)"},
      {"bytes output", job_for(1, BytesOutput{}), kMaxInMemoryBytes,
       "output format not supported: bytes (file outputs only)"},
      {"sample buffer output", job_for(1, SampleBufferOutput{}), kMaxInMemoryBytes,
       "output format not supported: sample_buffer (file outputs only)"},
      {"WAV depth, whole buffer", bad_depth, kMaxInMemoryBytes,
       "output format not supported: WAV bit depth 20 not supported"},
      {"WAV depth, streamed", bad_depth, 10, "output format not supported: WAV bit depth 20"},
      {"FLAC depth, whole buffer", bad_flac, kMaxInMemoryBytes,
       "output format not supported: FLAC bit depth 32 not supported (16 or 24)"},
      {"FLAC depth, streamed", bad_flac, 10, "output format not supported: FLAC bit depth 32"},
      {"missing input", missing, kMaxInMemoryBytes, "io error: No such file or directory"},
      {"output folder missing", job_for(1, FilePath{dir_ / "no" / "o.wav"}), kMaxInMemoryBytes,
       "io error: No such file or directory"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto report = run(engine_with(row.max_bytes), row.job);
    ASSERT_FALSE(report);
    // The missing input and the missing folder share one text, the system's message for ENOENT.
    // The second also shows that a job does not create the folder of its output.
    EXPECT_EQ(report.error().message, row.text);
  }
}

// Every output profile family through a job: the encoder the extension picks,
// the rate the stages produce, and what ffprobe finds in the file.
TEST_F(JobRun, ProfilesPickTheirEncoders) {
  const fs::path at44 = dir_ / "s44.wav";
  const fs::path at24 = dir_ / "s24k.wav";
  must_run({"sox", "-r", "44100", "-n", "-r", "44100", "-c", "2", "-b", "32", "-e", "floating-point", at44.string(),
            "synth", "0.5", "sine", "1000"});
  must_run({"sox", "-r", "24000", "-n", "-r", "24000", "-c", "2", "-b", "16", at24.string(), "synth", "0.5", "sine",
            "1000"});
  // A stage is listed only where it is needed: "dither" for the FLAC rows but not for the lossy
  // ones, "dragonbone" where the rate has to change.
  struct Row {
    const char* name;
    fs::path input;
    std::uint8_t profile;
    std::optional<std::uint32_t> rate_override;  // 0: clear the profile's rate
    std::vector<std::string> stages;
    // Empty for Opus, whose output is bare length-prefixed packets without a container that
    // ffprobe could recognise; those rows check the stages alone.
    std::string probe;  // codec_name, sample_rate
  } rows[] = {
      {"mp3 192", at44, 0, {}, {"dragonglass", "drogon"}, "mp3 44100"},
      {"mp3 vbr", at44, 15, {}, {"dragonglass", "drogon"}, "mp3 44100"},
      {"flac 16", at44, 2, {}, {"dragonglass", "dither", "vermithor"}, "flac 44100"},
      {"flac 24", at44, 9, {}, {"dragonglass", "dither", "vermithor"}, "flac 44100"},
      {"aac 64", at44, 12, {}, {"dragonglass", "vhagar"}, "aac 44100"},
      {"aac 48000", at44, 22, {}, {"dragonglass", "dragonbone", "vhagar"}, "aac 48000"},
      {"opus from 44100 Hz", at44, 13, 0, {"dragonglass", "dragonbone", "caraxes"}, ""},
      {"opus keeps 24000 Hz", at24, 13, 0, {"dragonglass", "caraxes"}, ""},
      {"opus asked for 22050 Hz", at44, 13, 22050, {"dragonglass", "dragonbone", "caraxes"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto job = JobBuilder().input(FilePath{row.input}).output(FilePath{dir_ / "p"}).profile(row.profile).build();
    ASSERT_TRUE(job);
    // Three cases: an empty override keeps the profile's rate, 0 removes it so that the job picks
    // one, and any other value replaces it. Opus takes neither 44100 nor 22050 Hz, so those rows
    // must be resampled to succeed, while 24000 Hz is a rate it accepts and goes through
    // unchanged.
    if (row.rate_override) job->sample_rate = *row.rate_override == 0 ? std::nullopt : row.rate_override;
    auto report = run(engine_with(kMaxInMemoryBytes), *job);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->stages, row.stages);
    if (!row.probe.empty()) {
      // Opens the path the job reports, since the one requested here has no extension.
      const auto probe = must_run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate", "-of",
                                   "csv=p=0", report->output});
      std::string expected = row.probe;
      // ffprobe's csv form separates fields with commas, so "mp3 44100" becomes "mp3,44100".
      std::replace(expected.begin(), expected.end(), ' ', ',');
      EXPECT_EQ(probe.out, expected + "\n");
    }
  }
  // Profile 11 asks the MP3 encoder for a bitrate it refuses.
  auto job = JobBuilder().input(FilePath{at44}).output(FilePath{dir_ / "p"}).profile(11).build();
  // The job can be built, and the refusal comes from the encoder during the run with its text
  // unchanged.
  auto refused = run(engine_with(kMaxInMemoryBytes), *job);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "encode error in drogon: unsupported CBR bitrate 96 (use 128/192/256/320)");
}

TEST_F(JobRun, JobsShareTheEngineAndAllFinish) {
  const fs::path in = dir_ / "in.wav";
  must_run({"sox", "-r", "44100", "-n", "-r", "44100", "-c", "2", "-b", "32", "-e", "floating-point", in.string(),
            "synth", "0.5", "sine", "500"});
  // One permit for four jobs, so they have to take turns and each must hand the permit on.
  auto engine = engine_with(kMaxInMemoryBytes, 1);
  std::vector<std::future<common::Result<JobReport>>> runs;
  for (int i = 0; i < 4; ++i) {
    // Each job has an output of its own, so none can hide another's failure by overwriting its
    // file.
    auto job = JobBuilder().input(FilePath{in}).output(FilePath{dir_ / fmt::format("o{}.wav", i)}).profile(7).build();
    // Started without waiting, so that all four are under way before the first result is
    // collected.
    runs.push_back(run_dozozuva_job(runtime_, engine, std::move(*job)));
  }
  for (auto& f : runs) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message;
  }
  // The permit has to be back by the time the last future is ready; one that is never returned
  // would also leave a later job waiting forever.
  EXPECT_EQ(engine->job_semaphore->available(), 1u);
  // A closed semaphore refuses the run before anything is read.
  engine->job_semaphore->close();
  auto job = JobBuilder().input(FilePath{in}).output(FilePath{dir_ / "c.wav"}).profile(7).build();
  auto refused = run(engine, *job);
  ASSERT_FALSE(refused);
  // A job that meets a closed semaphore ends with this error instead of waiting for a permit.
  EXPECT_EQ(refused.error().message, "internal: job semaphore closed");
}

}  // namespace
