// sepbench end to end: the argument quirks through the real program, the
// report lines and stem files of a run with a small model, and the refusal of
// inputs the engine cannot take as they are.

#include "sepbench.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <regex>

#include "bsroformer_fixture.h"
#include "ovri/quib/music/tessel/engine/bsroformer/separate.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wav_builder.h"
#include "velmora/audio/wav_reader.h"

namespace {

using namespace velmora::app::sepbench;
namespace fs = std::filesystem;

// Checks the benchmark program in two ways: by starting its binary as a process, and by calling
// run_sepbench in process with a small model configuration. The process tests end at or before the
// model load, so they pin the argument handling, the header lines and the exit codes. The
// SepbenchRunTest cases make WAV inputs with sox, catch both output streams in temporary files,
// and compare the text and the stem files written. The expected stem samples come from a direct
// call of the engine on the same input.
fs::path sepbench_binary() { return test_support::binary_dir() / "bin" / "sepbench"; }

// Splits at line feeds and keeps empty lines, but adds none for a final line feed: a, two line
// feeds, b and a last line feed give three entries, the middle one empty.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    // On a last line without a line feed, end is npos and the count is larger than what remains;
    // substr then stops at the end of the text.
    out.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

// The report lines of the program's standard output, without the engine's
// log lines that appear between them (each starts with its UTC time stamp).
std::vector<std::string> report_lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : split_lines(text)) {
    // Positions 4, 7 and 10 hold the separators of a YYYY-MM-DDT stamp. The length test has to
    // come first, since it keeps the indexing in range for short and empty lines.
    const bool log_line = line.size() > 20 && line[4] == '-' && line[7] == '-' && line[10] == 'T';
    if (!log_line) out.push_back(std::move(line));
  }
  return out;
}

// Report lines up to the failed model load show which option values won.
TEST(SepbenchTest, ArgumentTable) {
  // One command line and everything it must produce. Exit code 1 goes with the usage text and no
  // report, 2 with a run that was refused or failed later.
  struct Row {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> out;  // stdout lines
    std::string err;               // stderr, whole
  };
  const std::string usage = std::string(kUsage) + "\n";
  // None of the input files exist either, yet the expected error is the model's: the model is
  // loaded before the audio is opened, and these rows rely on that order.
  const std::string missing_model =
      "Failed to load BS-RoFormer engine: Inference(\"BS-RoFormer load failed: Failed to read safetensors: No such "
      "file or directory\")\n";
  // Builds the five lines printed before the model load. They echo the values in effect after
  // parsing, so a row shows which of two repeated options, or which default, was taken.
  auto header = [](std::string model, std::string input, std::string output, std::string compute) {
    return std::vector<std::string>{"=== BS-RoFormer Vavu Engine Test ===", "  Model:  " + model, "  Input:  " + input,
                                    "  Output: " + output, "  Compute: " + compute};
  };
  const std::string def_model(kDefaultModel), def_out(kDefaultOutput);
  // An option in last place has no value: for --input this means usage, while --output and --model
  // fall back to their defaults. The word after an option is taken as its value even if it looks
  // like an option, so "--input --output --output o" reads "--output" as the input and then finds
  // "--output" again as the output option's value. The row that is not UTF-8 fails before the
  // header, hence its empty output.
  const std::vector<Row> rows = {
      {"no arguments", {}, 1, {}, usage},
      {"--input last", {"--model", "m.st", "--input"}, 1, {}, usage},
      {"only unknown arguments", {"-i", "song.wav", "--help"}, 1, {}, usage},
      {"defaults", {"--input", "song.wav"}, 2, header(def_model, "song.wav", def_out, "Metal (auto)"), missing_model},
      {"values and --cpu",
       {"--cpu", "--model", "m.st", "--input", "a.wav", "--output", "out"},
       2,
       header("m.st", "a.wav", "out", "CPU"),
       missing_model},
      {"--output and --model last",
       {"--input", "a.wav", "--model", "x.st", "--output"},
       2,
       header("x.st", "a.wav", def_out, "Metal (auto)"),
       missing_model},
      {"--model as the last argument",
       {"--input", "a.wav", "--model"},
       2,
       header(def_model, "a.wav", def_out, "Metal (auto)"),
       missing_model},
      {"first --input wins",
       {"--input", "first.wav", "--input", "second.wav", "--model", "m"},
       2,
       header("m", "first.wav", def_out, "Metal (auto)"),
       missing_model},
      {"--cpu as a value counts too",
       {"--input", "a.wav", "--output", "--cpu", "--model", "m"},
       2,
       header("m", "a.wav", "--cpu", "CPU"),
       missing_model},
      {"a value may be an option name",
       {"--input", "--output", "--output", "o"},
       2,
       header(def_model, "--output", "--output", "Metal (auto)"),
       missing_model},
      {"not UTF-8", {"--input", "a\xff.wav"}, 2, {}, "Invalid argument: not valid UTF-8\n"},
  };
  test_support::TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv{sepbench_binary().string()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // The empty temporary folder as working directory keeps relative model names such as "m.st"
    // from resolving to a real file. NO_COLOR is set because the streams are compared as exact
    // text.
    const auto result = test_support::run(argv, {.env = {"NO_COLOR=1"}, .working_dir = dir.path()});
    EXPECT_EQ(result.exit_code, row.exit_code);
    EXPECT_EQ(report_lines(result.out), row.out);
    EXPECT_EQ(result.err, row.err);
    if (row.exit_code == 1) {
      EXPECT_EQ(result.err, row.err);
    }
  }
}

// A model path that names a FIFO or a folder fails at once with the read
// text, through the real program (a FIFO used to hold its open for ever: the
// run's deadline fails the test then).
TEST(SepbenchTest, ModelPathsThatAreNoRegularFile) {
  test_support::TempDir dir;
  // Nothing opens this FIFO for writing, so a plain blocking open for reading would wait without
  // end; the program has to find out the file type without such an open.
  ASSERT_EQ(::mkfifo((dir / "fifo.safetensors").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.safetensors");
  const std::string not_regular =
      "Failed to load BS-RoFormer engine: Inference(\"BS-RoFormer load failed: Failed to read safetensors: not a "
      "regular file\")\n";
  struct Row {
    const char* name;
    std::string model;
    int exit_code;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"a FIFO", "fifo.safetensors", kExitFailure, not_regular},
      {"a folder", "folder.safetensors", kExitFailure, not_regular},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The deadline turns a hang into a failed row instead of a stalled test program.
    const auto result =
        test_support::run({sepbench_binary().string(), "--cpu", "--input", "a.wav", "--model", row.model},
                          {.env = {"NO_COLOR=1"}, .working_dir = dir.path(), .timeout_seconds = 120});
    EXPECT_EQ(result.exit_code, row.exit_code);
    EXPECT_EQ(result.err, row.err);
    // Index 1 is the model line, after the title. It shows that the failure belongs to the path of
    // this row; at() throws if the report is shorter than that.
    EXPECT_EQ(report_lines(result.out).at(1), "  Model:  " + row.model);
  }
}

// Fixture for runs inside the test process, where a model configuration can be handed to
// run_sepbench, which the command lines in this test have no option for. Each test gets its own
// temporary folder for inputs and stems.
class SepbenchRunTest : public ::testing::Test {
 protected:
  // Runs in process with the oracle's small model (its configuration
  // `config`, the fixture's own by default) and returns stdout and stderr.
  int run(std::vector<std::string> args, std::string* out, std::string* err,
          const ovri::quib::music::tessel::engine::bsroformer::BsRoformerConfig& config =
              bsroformer_test::fixture_config()) {
    std::FILE* o = std::tmpfile();
    std::FILE* e = std::tmpfile();
    // The argument list starts with the program name, as in main, so callers pass only the
    // options.
    args.insert(args.begin(), "sepbench");
    const int status = run_sepbench(args, {.out = o, .err = e}, &config);
    *out = slurp(o);
    *err = slurp(e);
    return status;
  }
  // Reads a stream from its start and closes it, so it can be used once per stream and only after
  // the run has finished writing. Closing also removes the file, as tmpfile promises.
  static std::string slurp(std::FILE* f) {
    // After writing, the position is at the end, and C requires a repositioning call between
    // writing and reading on the same stream.
    std::rewind(f);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
  }
  // Writes a 16-bit sine tone at half volume with the given format and length. The -R option makes
  // sox repeat its output exactly from run to run. The check is an EXPECT because a gtest ASSERT
  // cannot be used in a function that returns a value.
  fs::path make_wav(const std::string& name, int rate, int channels, const std::string& seconds) {
    const auto path = dir_ / name;
    const auto made =
        test_support::run({"sox", "-R", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-e",
                           "signed-integer", "-b", "16", path.string(), "synth", seconds, "sine", "440", "vol", "0.5"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  }
  test_support::TempDir dir_;
  const fs::path model_ = bsroformer_test::fixture_dir() / "weights.safetensors";
};

TEST_F(SepbenchRunTest, ReportLinesAndStemFiles) {
  ASSERT_TRUE(test_support::have_program("sox")) << "sox missing";
  const auto input = make_wav("song.wav", 44100, 2, "0.5");
  const auto output = dir_ / "stems";
  fs::create_directories(output);
  // The old file is longer than the stem that replaces it, 1000000 bytes against 176468, so
  // leftover bytes from an overwrite without truncation would break the size check below.
  test_support::write_file(output / "stem_0.wav", std::vector<std::uint8_t>(1000000, 7));  // overwritten
  std::string out, err;
  ASSERT_EQ(run({"--input", input.string(), "--model", model_.string(), "--output", output.string()}, &out, &err), 0)
      << err;
  const auto lines = split_lines(out);
  // Entries that start with @ are regular expressions for the lines with timings; the others must
  // match exactly. The sample count is 0.5 s × 44100 = 22050 per channel, and each stem file has
  // 176468 bytes, shown as 0.2 MB.
  const std::vector<std::string> expected = {
      "=== BS-RoFormer Vavu Engine Test ===",
      "  Model:  " + model_.string(),
      "  Input:  " + input.string(),
      "  Output: " + output.string(),
      "  Compute: Metal (auto)",
      "@  Loaded in \\d+\\.\\d\\ds",
      "",
      "Loading audio...",
      "  2ch, 44100Hz, Int",
      "  22050 samples (0.5s)",
      "",
      "Running BS-RoFormer separation...",
      "",
      "=== Results ===",
      "@  Time: \\d+\\.\\d\\ds \\((\\d+\\.\\d|inf)x realtime\\)",
      "  stem_0 → 0.2 MB",
      "  stem_1 → 0.2 MB",
      "",
      "✓ Done — 2 stems in " + output.string(),
  };
  // Must stop the test on a mismatch, because the loop indexes both lists by the same position.
  ASSERT_EQ(lines.size(), expected.size()) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (expected[i].starts_with("@")) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i].substr(1)))) << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]);
    }
  }

  // The stem files: the header table byte for byte, then the samples of the
  // engine's own separation, interleaved.
  auto engine = ovri::quib::music::tessel::engine::bsroformer::load_bsroformer_from_file(
      model_, ovri::quib::music::tessel::engine::bsroformer::ComputeDevice::Cpu, bsroformer_test::fixture_config());
  ASSERT_TRUE(engine.has_value());
  auto wav = velmora::audio::read_wav(input, velmora::audio::WavReadMode::Strict);
  ASSERT_TRUE(wav.has_value());
  // The expected samples are computed with the engine on the CPU, while the run above was given no
  // --cpu. The comparison below has no tolerance, so both must give equal values.
  auto separated = ovri::quib::music::tessel::engine::bsroformer::separate_bsroformer(*engine, wav->samples);
  ASSERT_TRUE(separated.has_value());
  for (std::size_t s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const auto bytes = tessel_test::read_bytes(output / fmt::format("stem_{}.wav", s));
    // 22050 frames × 2 channels × 4 bytes per float = 176400 bytes.
    const std::uint32_t data_size = 22050 * 8;
    // The header takes 68 bytes: 12 for RIFF and WAVE, 8 + 40 for the fmt chunk, and 8 for the
    // data chunk's tag and size.
    ASSERT_EQ(bytes.size(), 68 + data_size);
    std::vector<std::uint8_t> want;
    test_support::wav::put_tag(want, "RIFF");
    // The RIFF size leaves out its own tag and size field, 8 bytes in all, so it is 68 - 8 = 60
    // plus the data.
    test_support::wav::put(want, 60 + data_size, 4);
    test_support::wav::put_tag(want, "WAVE");
    test_support::wav::put_tag(want, "fmt ");
    // Pairs of value and width in bytes, in file order. The derived ones must agree with the rest:
    // a frame is 2 × 4 = 8 bytes and the byte rate is 44100 × 8 = 352800. The extension size of 22
    // covers the valid bits (2), the channel mask (4) and the 16 bytes of the sub-format that
    // follow.
    for (auto [v, n] : std::vector<std::pair<std::uint64_t, int>>{
             {40, 4}, {0xFFFE, 2}, {2, 2}, {44100, 4}, {352800, 4}, {8, 2}, {32, 2}, {22, 2}, {32, 2}, {3, 4}}) {
      test_support::wav::put(want, v, n);
    }
    for (std::uint8_t b :
         {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) {
      want.push_back(b);
    }
    test_support::wav::put_tag(want, "data");
    test_support::wav::put(want, data_size, 4);
    ASSERT_EQ(want.size(), 68u);
    EXPECT_EQ(std::memcmp(bytes.data(), want.data(), 68), 0);
    const auto& stem = separated->stems[s];
    for (std::size_t i = 0; i < 22050; ++i) {
      for (std::size_t c = 0; c < 2; ++c) {
        float v;
        // Samples are interleaved by frame: frame 1 of channel 1 starts at 68 + (1 × 2 + 1) × 4 =
        // 80. Copying the bytes avoids reading a float through a byte pointer.
        std::memcpy(&v, bytes.data() + 68 + (i * 2 + c) * 4, 4);
        ASSERT_EQ(v, stem.channel(c)[i]) << i;
      }
    }
  }

  // libsndfile reads the stem as 2-channel 44100 Hz float.
  const auto info = test_support::run(
      {"/usr/bin/python3", "-c",
       "import sys, soundfile as sf; i = sf.info(sys.argv[1]); print(i.channels, i.samplerate, i.frames, i.subtype)",
       (output / "stem_1.wav").string()});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(info.out, "2 44100 22050 FLOAT\n");
}

// The stem files state the rate the model separates at, as sox reads them:
// the same weights declared for other rates take inputs at those rates.
TEST_F(SepbenchRunTest, StemFilesCarryTheModelsRate) {
  ASSERT_TRUE(test_support::have_program("soxi")) << "soxi missing";
  for (const int rate : {48000, 32000}) {
    SCOPED_TRACE(rate);
    auto config = bsroformer_test::fixture_config();
    // Only the declared rate changes, not the weights. The same configuration decides which input
    // rate is accepted and what the stem header says, so a rate fixed in either place would fail
    // here.
    config.sample_rate = static_cast<std::uint32_t>(rate);
    const auto input = make_wav(fmt::format("in{}.wav", rate), rate, 2, "0.25");
    // The test does not create this folder; the program has to do it before it writes the stems.
    const auto output = dir_ / fmt::format("out{}", rate);
    std::string out, err;
    ASSERT_EQ(
        run({"--input", input.string(), "--model", model_.string(), "--output", output.string()}, &out, &err, config),
        0)
        << err;
    for (const char* stem : {"stem_0.wav", "stem_1.wav"}) {
      SCOPED_TRACE(stem);
      const std::string path = (output / stem).string();
      // soxi -r: the rate; -c: the channels; -s: the frames (those of the input).
      for (const auto& [flag, want] : std::vector<std::pair<std::string, std::string>>{
               {"-r", std::to_string(rate)}, {"-c", "2"}, {"-s", std::to_string(rate / 4)}}) {
        const auto read = test_support::run({"soxi", flag, path});
        ASSERT_EQ(read.exit_code, 0) << read.err;
        EXPECT_EQ(read.out, want + "\n") << flag;
      }
    }
  }
}

// Inputs other than 44100 Hz stereo would come out at the wrong speed or with
// their channels mixed: refused after the format line.
TEST_F(SepbenchRunTest, RefusesOtherRatesAndChannelCounts) {
  ASSERT_TRUE(test_support::have_program("sox")) << "sox missing";
  struct Row {
    int rate, channels;
    std::string format_line, message;
  };
  // Each row departs from the accepted format in one respect, first the rate and then the channel
  // count, so neither check can hide behind the other.
  const std::vector<Row> rows = {
      {48000, 2, "  2ch, 48000Hz, Int",
       "Unsupported input: 2 channel(s) at 48000 Hz; the model separates stereo at 44100 Hz (convert the file "
       "first)\n"},
      {44100, 1, "  1ch, 44100Hz, Int",
       "Unsupported input: 1 channel(s) at 44100 Hz; the model separates stereo at 44100 Hz (convert the file "
       "first)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format_line);
    const auto input = make_wav(fmt::format("in{}_{}.wav", row.rate, row.channels), row.rate, row.channels, "0.1");
    std::string out, err;
    EXPECT_EQ(
        run({"--input", input.string(), "--model", model_.string(), "--output", (dir_ / "o").string()}, &out, &err),
        kExitFailure);
    const auto lines = split_lines(out);
    ASSERT_FALSE(lines.empty());
    // The format line being last shows that the run stopped before the sample count and the
    // separation.
    EXPECT_EQ(lines.back(), row.format_line);
    EXPECT_EQ(err, row.message);
    // A refused input must leave no output folder behind. Both rows name the same folder, so one
    // created by the first would also fail the second.
    EXPECT_FALSE(fs::exists(dir_ / "o"));
  }

  std::string out, err;
  // The model path is valid here, so the run gets past the load and the error comes from opening
  // the WAV.
  EXPECT_EQ(run({"--input", (dir_ / "absent.wav").string(), "--model", model_.string()}, &out, &err), kExitFailure);
  EXPECT_EQ(err, "Failed to open WAV: No such file or directory\n");
}

}  // namespace
