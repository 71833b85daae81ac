// Paths a user chooses, through the headless program: a FIFO is refused at
// once by every command that opens a file, and the program still ends; the
// metadata of a WAV whose header states no length comes from the headers and
// the file's size, in bounded time and memory, however large the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "test_support/files.h"
#include "test_support/invoke_process.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using common::Json;
namespace fs = std::filesystem;

constexpr auto kReplyDeadline = std::chrono::seconds(60);
constexpr auto kExitDeadline = std::chrono::seconds(60);

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The 44-byte header of integer PCM as a program writes it that cannot seek
// back to fill in the sizes.
std::string streamed_wav_header(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  const std::uint16_t block = static_cast<std::uint16_t>(channels * (bits / 8));
  std::string h = "RIFF";
  put_u32(h, 0xFFFFFFFF);
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);
  put_u16(h, channels);
  put_u32(h, rate);
  put_u32(h, rate * block);
  put_u16(h, block);
  put_u16(h, bits);
  h += "data";
  put_u32(h, 0xFFFFFFFF);
  return h;
}

// The program's peak resident memory so far, in bytes (VmHWM).
std::uint64_t peak_memory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmHWM:")) continue;
    std::istringstream fields(line.substr(6));
    std::uint64_t kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  ADD_FAILURE() << "no VmHWM for process " << pid;
  return 0;
}

std::vector<std::string> program_env() { return {"VELMORA_AUDIO_OUTPUT=null", "NO_COLOR=1"}; }

TEST(UserFilesInvoke, FifoIsRefusedAtOnceAndTheProgramEnds) {
  test_support::TempDir dir;
  const fs::path fifo = dir / "song.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path good = dir / "good.wav";
  test_support::write_file(good, streamed_wav_header(1, 8000, 16) + std::string(1600, '\0'));
  const std::string path = fifo.string();

  struct Row {
    std::string name;
    std::string cmd;
    Json args;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"metadata", "extract_audio_metadata", {{"filePath", path}}, "Failed to open audio file: not a regular file"},
      {"player, the FIFO alone",
       "player_load_tracks",
       {{"paths", {path}}},
       "Cannot open '" + path + "': not a regular file"},
      {"player, the FIFO after a good track",
       "player_load_tracks",
       {{"paths", {good.string(), path}}},
       "Cannot open '" + path + "': not a regular file"},
  };
  test_support::InvokeProcess program(dir.path(), program_env());
  ASSERT_TRUE(program.started());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    program.call(row.cmd, row.args, row.name);
    const auto reply = program.reply_to(row.name, kReplyDeadline);
    ASSERT_TRUE(reply) << "no answer in time\n" << program.log();
    EXPECT_EQ(reply->value("err", ""), row.error) << reply->dump();
  }
  // Nothing is left waiting on the FIFO: the program ends with its input.
  EXPECT_EQ(program.finish(kExitDeadline), 0) << program.log();
}

TEST(UserFilesInvoke, MetadataOfWavsWithoutAStatedLength) {
  for (const char* tool : {"sox", "truncate"}) ASSERT_TRUE(test_support::have_program(tool)) << tool;
  test_support::TempDir dir;

  // 12 GiB of 16-bit stereo at 44.1 kHz behind a streamed header: a sparse
  // file, so that the test costs no disk.
  const fs::path huge = dir / "Huge - Stream.wav";
  test_support::write_file(huge, streamed_wav_header(2, 44100, 16));
  const std::uint64_t huge_size = std::uint64_t{12} << 30;
  auto truncated = test_support::run({"truncate", "-s", std::to_string(huge_size), huge.string()});
  ASSERT_EQ(truncated.exit_code, 0) << truncated.err;
  ASSERT_EQ(fs::file_size(huge), huge_size);

  // One second of 8 kHz mono behind the same kind of header, shorter than
  // the sizes it claims.
  const fs::path short_streamed = dir / "Short - Stream.wav";
  test_support::write_file(short_streamed, streamed_wav_header(1, 8000, 16) + std::string(16000, '\0'));

  // sox writing to a pipe cannot seek back either; it claims a length it
  // does not hold.
  const fs::path piped = dir / "Piped - Sox.wav";
  auto sox_pipe = test_support::run(
      {"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", "-t", "wav", "-", "synth", "0.5", "sine", "440"});
  ASSERT_EQ(sox_pipe.exit_code, 0) << sox_pipe.err;
  test_support::write_file(piped, sox_pipe.out);

  // A whole file: the length its header states.
  const fs::path whole = dir / "Whole - Sox.wav";
  auto sox_file = test_support::run(
      {"sox", "-n", "-r", "22050", "-c", "2", "-b", "24", whole.string(), "synth", "0.25", "sine", "440"});
  ASSERT_EQ(sox_file.exit_code, 0) << sox_file.err;

  // The properties are the tag reader's: it reports none for a header whose
  // sizes claim more than the file holds (null), while the length comes from
  // the file's size all the same.
  struct Row {
    std::string name;
    fs::path file;
    std::string title;
    double duration_secs;
    Json sample_rate, bit_depth, channels;
  };
  const std::vector<Row> rows = {
      {"12 GiB, streamed header", huge, "Stream", static_cast<double>((huge_size - 44) / 4) / 44100.0, 44100, 16, 2},
      {"short, streamed header", short_streamed, "Stream", 1.0, nullptr, nullptr, nullptr},
      {"sox to a pipe", piped, "Sox", 0.5, nullptr, nullptr, nullptr},
      {"sox to a file", whole, "Sox", 5512.0 / 22050.0, 22050, 24, 2},  // sox writes whole frames
  };
  test_support::InvokeProcess program(dir.path(), program_env());
  ASSERT_TRUE(program.started());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    program.call("extract_audio_metadata", {{"filePath", row.file.string()}}, row.name);
    const auto reply = program.reply_to(row.name, kReplyDeadline);
    ASSERT_TRUE(reply) << "no answer in time\n" << program.log();
    ASSERT_TRUE(reply->contains("ok")) << reply->dump();
    const Json& m = (*reply)["ok"];
    EXPECT_EQ(m["artist"], row.file.stem().string().substr(0, row.file.stem().string().find(" - ")));
    EXPECT_EQ(m["title"], row.title);
    EXPECT_EQ(m["album"], nullptr);
    EXPECT_DOUBLE_EQ(m.value("durationSecs", 0.0), row.duration_secs) << m.dump();
    EXPECT_EQ(m["format"], "wav");
    EXPECT_EQ(m["sampleRate"], row.sample_rate);
    EXPECT_EQ(m["bitDepth"], row.bit_depth);
    EXPECT_EQ(m["channels"], row.channels);
    EXPECT_EQ(m["source"], "filename");
  }
  // Headers only: the 12 GiB of samples never came into memory (the program
  // itself takes about 170 MiB).
  EXPECT_LT(peak_memory(program.pid()), std::uint64_t{512} << 20);
  EXPECT_EQ(program.finish(kExitDeadline), 0) << program.log();
}

}  // namespace
