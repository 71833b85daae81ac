// Paths a user chooses, through the headless program: a FIFO is refused at
// once by every command that opens a file, and the program still ends; the
// metadata of a WAV whose header states no length comes from the headers and
// the file's size, in bounded time and memory, however large the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "test_support/files.h"
#include "test_support/invoke_process.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wav_builder.h"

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

std::vector<std::string> program_env() { return {"VELMORA_AUDIO_OUTPUT=null", "NO_COLOR=1"}; }

// The metadata the program answers for `file`; null (and a failure) when it
// does not answer in time or answers with an error.
Json metadata_of(test_support::InvokeProcess& program, const fs::path& file, const std::string& id) {
  program.call("extract_audio_metadata", {{"filePath", file.string()}}, id);
  const auto reply = program.reply_to(id, kReplyDeadline);
  EXPECT_TRUE(reply) << "no answer in time\n" << program.log();
  if (!reply) return nullptr;
  EXPECT_TRUE(reply->contains("ok")) << reply->dump();
  return reply->value("ok", Json());
}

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
      // A folder listing refuses what is no folder but a special file, as a
      // drive's registration does.
      {"listing, the FIFO",
       "list_directory",
       {{"dirPath", path}},
       "Path '" + fs::canonical(fifo).string() + "' is not a directory"},
      {"listing, a device", "list_directory", {{"dirPath", "/dev/null"}}, "Path '/dev/null' is not a directory"},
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
    const Json m = metadata_of(program, row.file, row.name);
    ASSERT_TRUE(m.is_object());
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
  const std::uint64_t peak = test_support::peak_memory(program.pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, std::uint64_t{512} << 20);
  EXPECT_EQ(program.finish(kExitDeadline), 0) << program.log();
}

// `seconds` of a 440 Hz sine as 16-bit samples of 8 kHz mono.
std::vector<std::uint8_t> sine_8k(double seconds) {
  std::vector<std::uint8_t> out;
  const int frames = static_cast<int>(seconds * 8000);
  for (int i = 0; i < frames; ++i) {
    test_support::wav::put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(i * 0.3455))), 2);
  }
  return out;
}

// Writes `head`, leaves a hole up to `hole_end` (no disk used: a sparse
// file), then writes `tail` after it.
void write_sparse(const fs::path& path, const std::vector<std::uint8_t>& head, std::uint64_t hole_end,
                  const std::vector<std::uint8_t>& tail) {
  test_support::write_file(path, head);
  fs::resize_file(path, hole_end);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A LIST chunk's start: "LIST", its size, "INFO" and a title item "INAM".
std::vector<std::uint8_t> info_list_head(std::uint32_t list_size, const std::string& title) {
  std::vector<std::uint8_t> out;
  test_support::wav::put_tag(out, "LIST");
  test_support::wav::put(out, list_size, 4);
  test_support::wav::put_tag(out, "INFO");
  test_support::wav::put_tag(out, "INAM");
  test_support::wav::put(out, title.size() + 1, 4);
  out.insert(out.end(), title.begin(), title.end());
  out.push_back(0);
  if (out.size() % 2 != 0) out.push_back(0);
  return out;
}

// Files whose tags or chunk lists claim more than a tag reader should ever
// read: each answers from its headers, without its tags (they are beyond
// the bounds), in bounded memory, and not as a drive that did not respond.
TEST(UserFilesInvoke, MetadataOfHostileLayoutsIsBounded) {
  for (const char* tool : {"sox", "lame", "ffprobe"}) ASSERT_TRUE(test_support::have_program(tool)) << tool;
  namespace wav = test_support::wav;
  test_support::TempDir dir;
  const auto fmt = wav::fmt_chunk({.channels = 1, .rate = 8000, .bits = 16});
  const auto audio = wav::data_chunk(sine_8k(1.0));

  // A LIST chunk of 2 GiB that the file really holds (a hole), a title at its start.
  const fs::path big_list = dir / "Big List - Song.wav";
  {
    const std::uint32_t list_size = 0x80000000u;
    auto head = wav::riff({fmt});
    const auto list = info_list_head(list_size, "Tagged Title");
    head.insert(head.end(), list.begin(), list.end());
    const std::uint64_t list_end = 12 + fmt.size() + 8 + std::uint64_t{list_size};
    write_sparse(big_list, head, list_end, audio);
  }
  // A million empty chunks before a title and the samples.
  const fs::path many = dir / "Many Chunks - Song.wav";
  {
    std::vector<std::vector<std::uint8_t>> chunks = {fmt};
    std::vector<std::uint8_t> junk;
    for (int i = 0; i < 1'000'000; ++i) {
      wav::put_tag(junk, "junk");
      wav::put(junk, 0, 4);
    }
    chunks.push_back(std::move(junk));
    auto list = info_list_head(0, "Tagged Title");
    const std::uint32_t list_size = static_cast<std::uint32_t>(list.size() - 8);
    for (int i = 0; i < 4; ++i) list[4 + i] = static_cast<std::uint8_t>(list_size >> (8 * i));
    chunks.push_back(std::move(list));
    chunks.push_back(audio);
    test_support::write_file(many, wav::riff(chunks));
  }
  // An MP3 behind an ID3 tag of 255 MiB (a hole), a title frame at its start.
  const fs::path big_tag = dir / "Big Tag - Song.mp3";
  {
    // lame writes the frame count into the first frame: a stated length.
    const fs::path wave = dir / "plain.wav";
    const fs::path plain = dir / "plain.mp3";
    auto made = test_support::run({"sox", "-n", "-r", "44100", "-c", "1", wave.string(), "synth", "1", "sine", "440"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    made = test_support::run({"lame", "--quiet", wave.string(), plain.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::ifstream in(plain, std::ios::binary);
    const std::vector<std::uint8_t> mp3((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::uint32_t tag_size = 255u << 20;
    std::vector<std::uint8_t> head = bytes_of("ID3");
    head.insert(head.end(), {3, 0, 0});
    for (int shift : {21, 14, 7, 0}) head.push_back(static_cast<std::uint8_t>((tag_size >> shift) & 0x7F));
    const std::string title = std::string(1, '\0') + "Tagged Title";  // encoding byte, then the text
    head.insert(head.end(), {'T', 'I', 'T', '2'});
    for (int shift : {24, 16, 8, 0}) head.push_back(static_cast<std::uint8_t>((title.size() >> shift) & 0xFF));
    head.insert(head.end(), {0, 0});
    head.insert(head.end(), title.begin(), title.end());
    write_sparse(big_tag, head, 10 + std::uint64_t{tag_size}, mp3);
  }
  // The MP3's length as FFmpeg's own prober reads it.
  auto probed = test_support::run(
      {"ffprobe", "-v", "error", "-show_entries", "stream=duration", "-of", "csv=p=0", big_tag.string()});
  ASSERT_EQ(probed.exit_code, 0) << probed.err;
  const double mp3_seconds = std::stod(probed.out);

  // A walk of a million chunks is beyond the headers' bounds too: its names alone answer.
  struct Row {
    std::string name;
    fs::path file;
    Json duration_secs, sample_rate, bit_depth, channels;
  };
  const std::vector<Row> rows = {
      {"LIST chunk of 2 GiB", big_list, 1.0, 8000, 16, 1},
      {"a million chunks", many, nullptr, nullptr, nullptr, nullptr},
      {"ID3 tag of 255 MiB", big_tag, mp3_seconds, 44100, nullptr, 1},
  };
  // A drive deadline far beyond what a bounded read takes, also on a loaded
  // machine: an answer shows the bounds, the titles show what was read.
  auto env = program_env();
  env.push_back("VELMORA_KEYCHAIN=file:" + (dir / "keys" / "kc").string());
  test_support::InvokeProcess program(dir.path(), env);
  ASSERT_TRUE(program.started());
  program.call("init_shelter", Json::object(), "open");
  const auto opened = program.reply_to("open", kReplyDeadline);
  ASSERT_TRUE(opened && opened->contains("ok")) << program.log();
  program.call("set_setting", {{"key", "storage.drive_deadline_secs"}, {"value", "60"}}, "deadline");
  const auto set = program.reply_to("deadline", kReplyDeadline);
  ASSERT_TRUE(set && set->contains("ok")) << program.log();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json m = metadata_of(program, row.file, row.name);
    ASSERT_TRUE(m.is_object());
    const std::string stem = row.file.stem().string();
    EXPECT_EQ(m["artist"], stem.substr(0, stem.find(" - ")));
    EXPECT_EQ(m["title"], "Song");  // the tag's title lies beyond the bounds
    EXPECT_EQ(m["album"], nullptr);
    if (row.duration_secs.is_null()) {
      EXPECT_FALSE(m.contains("durationSecs")) << m.dump();
    } else {
      EXPECT_NEAR(m.value("durationSecs", 0.0), row.duration_secs.get<double>(), 1e-6) << m.dump();
    }
    EXPECT_EQ(m["format"], row.file.extension().string().substr(1));
    EXPECT_EQ(m["sampleRate"], row.sample_rate);
    EXPECT_EQ(m["bitDepth"], row.bit_depth);
    EXPECT_EQ(m["channels"], row.channels);
    EXPECT_EQ(m["source"], "filename");
  }
  // The 2 GiB chunk and the 255 MiB tag never came into memory (the program
  // itself takes about 170 MiB).
  const std::uint64_t peak = test_support::peak_memory(program.pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, std::uint64_t{512} << 20);
  EXPECT_EQ(program.finish(kExitDeadline), 0) << program.log();
}

// Lengths a header states that the file cannot hold count as what the file
// holds, the same for the metadata and the player: an RF64 size of 2^62
// bytes, and a data size of 0 (never filled in) before a second of samples.
TEST(UserFilesInvoke, LengthsTheFileCannotHoldAreItsRealSize) {
  namespace wav = test_support::wav;
  test_support::TempDir dir;
  const auto fmt = wav::fmt_chunk({.channels = 1, .rate = 8000, .bits = 16});
  const auto samples = sine_8k(1.0);

  const fs::path rf64 = dir / "Huge Claim - Rf64.wav";
  {
    std::vector<std::uint8_t> out;
    wav::put_tag(out, "RF64");
    wav::put(out, 0xFFFFFFFFu, 4);
    wav::put_tag(out, "WAVE");
    wav::put_tag(out, "ds64");
    wav::put(out, 28, 4);
    wav::put(out, std::uint64_t{1} << 62, 8);  // RIFF size
    wav::put(out, std::uint64_t{1} << 62, 8);  // data size
    wav::put(out, std::uint64_t{1} << 61, 8);  // sample count
    wav::put(out, 0, 4);                       // table length
    out.insert(out.end(), fmt.begin(), fmt.end());
    const auto data = wav::data_chunk(samples, 0xFFFFFFFF);
    out.insert(out.end(), data.begin(), data.end());
    test_support::write_file(rf64, out);
  }
  const fs::path zero = dir / "Unfilled - Zero.wav";
  test_support::write_file(zero, wav::riff({fmt, wav::data_chunk(samples, 0)}));

  struct Row {
    std::string name;
    fs::path file;
    double seconds;  // in the metadata and in the player
  };
  const std::vector<Row> rows = {{"RF64 claiming 2^62 bytes", rf64, 1.0}, {"data size 0", zero, 1.0}};
  test_support::InvokeProcess program(dir.path(), program_env());
  ASSERT_TRUE(program.started());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json meta = metadata_of(program, row.file, row.name + " metadata");
    ASSERT_TRUE(meta.is_object());
    EXPECT_NEAR(meta.value("durationSecs", 0.0), row.seconds, 1e-9) << meta.dump();
    program.call("player_load_tracks", {{"paths", {row.file.string()}}}, row.name + " player");
    const auto loaded = program.reply_to(row.name + " player", kReplyDeadline);
    ASSERT_TRUE(loaded) << "no answer in time\n" << program.log();
    ASSERT_TRUE(loaded->contains("ok")) << loaded->dump();
    EXPECT_NEAR((*loaded)["ok"].value("durationSecs", 0.0), row.seconds, 1e-3) << loaded->dump();
    EXPECT_EQ((*loaded)["ok"]["sampleRate"], 8000);
  }
  EXPECT_EQ(program.finish(kExitDeadline), 0) << program.log();
}

}  // namespace
