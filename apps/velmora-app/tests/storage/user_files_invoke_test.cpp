// Paths a user chooses, through the headless program: a FIFO is refused at
// once by every command that opens a file, and the program still ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "common/json.h"
#include "test_support/invoke_process.h"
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

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::vector<std::string> program_env() { return {"VELMORA_AUDIO_OUTPUT=null", "NO_COLOR=1"}; }

TEST(UserFilesInvoke, FifoIsRefusedAtOnceAndTheProgramEnds) {
  test_support::TempDir dir;
  const fs::path fifo = dir / "song.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path good = dir / "good.wav";
  write_bytes(good, streamed_wav_header(1, 8000, 16) + std::string(1600, '\0'));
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

}  // namespace
