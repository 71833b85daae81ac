// Stem files: which files a result becomes and what they hold (read back by
// libsndfile), the header bytes, and the writer's refusals.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "audio_oracle.h"
#include "test_support/temp_dir.h"
#include "tools/stem_audio/stem_audio.h"
#include "velmora/audio/float_wav_writer.h"

namespace {

using namespace velmora::app::tools::stem_audio;
using separation_test::read_with_libsndfile;
namespace fs = std::filesystem;

// The whole file as raw bytes, with no text translation. A file that cannot be opened gives an
// empty vector, so callers check the size before they index.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> wav_files(const fs::path& folder) {
  std::vector<std::string> names;
  // A directory_iterator throws on a missing folder; here a folder that was never made simply
  // counts as holding no files.
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".wav") names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified. Sorting makes the list comparable with the keys of a std::map
  // and with hand-written lists in alphabetical order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteStemsTest, ResultsBecomeFiles) {
  struct Row {
    std::string name;
    std::vector<StemAudio> stems;
    // Being a map, it yields its names in the same sorted order as wav_files.
    std::map<std::string, std::vector<float>> files;  // every .wav file and its samples (whole frames)
    std::string error;
  };
  // The rows fix how instrumental.wav comes about. With just vocals and other, the other stem
  // takes that name and no other.wav appears. In other sets with vocals it is the sum of the
  // remaining stems, clamped to -1..1 and as long as the vocals; without vocals there is none.
  // Clamping touches the mix alone: drums of 1.5 stay 1.5 in drums.wav and become 1.0 in the mix.
  // Sums are spelled out from 0.0f because samples are compared exactly, and float addition
  // depends on its order.
  const std::vector<Row> rows = {
      {"vocals and other",
       {{"vocals", {0.1f, 0.2f, 0.3f, 0.4f}}, {"other", {0.5f, 0.6f, 0.7f, 0.8f}}},
       {{"vocals.wav", {0.1f, 0.2f, 0.3f, 0.4f}}, {"instrumental.wav", {0.5f, 0.6f, 0.7f, 0.8f}}},
       ""},
      {"other and vocals",
       {{"other", {0.5f, 0.6f}}, {"vocals", {0.1f, 0.2f}}},
       {{"vocals.wav", {0.1f, 0.2f}}, {"instrumental.wav", {0.5f, 0.6f}}},
       ""},
      {"vocals and drums: the drums, clamped",
       {{"vocals", {0.0f, 0.0f, 0.0f, 0.0f}}, {"drums", {1.5f, -2.0f, 0.25f, -0.5f}}},
       {{"vocals.wav", {0.0f, 0.0f, 0.0f, 0.0f}},
        {"drums.wav", {1.5f, -2.0f, 0.25f, -0.5f}},
        {"instrumental.wav", {1.0f, -1.0f, 0.25f, -0.5f}}},
       ""},
      {"drums and bass: no instrumental",
       {{"drums", {0.1f, 0.1f}}, {"bass", {0.2f, 0.2f}}},
       {{"drums.wav", {0.1f, 0.1f}}, {"bass.wav", {0.2f, 0.2f}}},
       ""},
      {"six stems: the five others summed to 1.7 hold 1.0",
       {{"bass", {0.5f, 0.1f}},
        {"drums", {0.5f, 0.1f}},
        {"other", {0.3f, 0.1f}},
        {"vocals", {0.9f, 0.9f}},
        {"guitar", {0.2f, 0.1f}},
        {"piano", {0.2f, 0.1f}}},
       {{"bass.wav", {0.5f, 0.1f}},
        {"drums.wav", {0.5f, 0.1f}},
        {"other.wav", {0.3f, 0.1f}},
        {"vocals.wav", {0.9f, 0.9f}},
        {"guitar.wav", {0.2f, 0.1f}},
        {"piano.wav", {0.2f, 0.1f}},
        {"instrumental.wav", {1.0f, 0.0f + 0.1f + 0.1f + 0.1f + 0.1f + 0.1f}}},
       ""},
      {"a single vocals stem: silent instrumental of its length",
       {{"vocals", {0.3f, 0.3f, 0.3f, 0.3f}}},
       {{"vocals.wav", {0.3f, 0.3f, 0.3f, 0.3f}}, {"instrumental.wav", {0.0f, 0.0f, 0.0f, 0.0f}}},
       ""},
      {"an engine stem named instrumental is replaced by the mix",
       {{"vocals", {0.1f, 0.1f, 0.1f, 0.1f}}, {"instrumental", {0.9f, 0.9f, 0.9f, 0.9f}}, {"bass", {0.05f, 0.05f}}},
       {{"vocals.wav", {0.1f, 0.1f, 0.1f, 0.1f}},
        {"bass.wav", {0.05f, 0.05f}},
        {"instrumental.wav", {0.0f + 0.9f + 0.05f, 0.0f + 0.9f + 0.05f, 0.9f, 0.9f}}},
       ""},
      {"stems longer than the vocals are cut",
       {{"vocals", {0.0f, 0.0f}}, {"drums", {0.25f, 0.25f, 0.5f, 0.5f}}},
       {{"vocals.wav", {0.0f, 0.0f}}, {"drums.wav", {0.25f, 0.25f, 0.5f, 0.5f}}, {"instrumental.wav", {0.25f, 0.25f}}},
       ""},
      {"no stems", {}, {}, ""},
      {"an odd sample count is written, then refused",
       {{"vocals", {0.1f, 0.2f, 0.3f}}},
       {{"vocals.wav", {0.1f, 0.2f}}},
       "WAV finalize: The number of samples written is not a multiple of the number of channels."},
  };
  test_support::TempDir dir;
  // Paths from all rows are gathered first and read back in a single call after the loop; the
  // second loop then looks its results up by path.
  std::vector<fs::path> written;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // Neither `run0` nor `nested` exists beforehand, so write_stems has to create both levels.
    const auto folder = dir / fmt::format("run{}", i) / "nested";
    auto r = write_stems(rows[i].stems, folder, 48000);
    // Holds for each row, even the one without stems and the one that ends in an error: the folder
    // is made before the stems are dealt with.
    EXPECT_TRUE(fs::is_directory(folder));
    if (rows[i].error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, rows[i].error);
    }
    std::vector<std::string> expected_names;
    for (const auto& [file, samples] : rows[i].files) {
      expected_names.push_back(file);
      written.push_back(folder / file);
    }
    // The full list is compared, so a surplus file fails as surely as a missing one. In the
    // odd-count row this shows that no instrumental.wav follows the refused vocals.
    EXPECT_EQ(wav_files(folder), expected_names);
  }
  auto oracle = read_with_libsndfile(written);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    for (const auto& [file, samples] : rows[i].files) {
      SCOPED_TRACE(file);
      const auto& got = oracle[dir / fmt::format("run{}", i) / "nested" / file];
      EXPECT_EQ(got.rate, 48000);
      EXPECT_EQ(got.channels, 2);
      EXPECT_EQ(got.format, "WAVEX");
      EXPECT_EQ(got.subtype, "FLOAT");
      // Exact equality is fair because the samples are stored as the 32-bit floats they already
      // were. Of the three samples in the odd-count row, the one whole frame is what comes back.
      EXPECT_EQ(got.samples, samples);
    }
  }
}

TEST(WriteStemsTest, FolderThatCannotBeMade) {
  test_support::TempDir dir;
  // An ordinary file stands where a parent folder is needed, so creating `run` beneath it fails
  // whoever runs the test, unlike a folder with its permissions removed.
  std::ofstream(dir / "file") << "x";
  auto r = write_stems({{"vocals", {0.0f, 0.0f}}}, dir / "file" / "run", 44100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Failed to create output dir: Not a directory");
}

// Every file is announced before it is created; a refusal ends the writing
// with its error, before the refused file exists.
TEST(WriteStemsTest, EachFileIsAnnouncedBeforeItIsCreated) {
  test_support::TempDir dir;
  const std::vector<StemAudio> stems = {{"vocals", {0.1f, 0.1f}}, {"drums", {0.2f, 0.2f}}, {"bass", {0.3f, 0.3f}}};
  struct Row {
    const char* name;
    std::string refused;  // the file whose announcement fails
    // `announced` follows the order of the calls, `created` the sorted order of wav_files, which
    // is why drums and bass change places between the two lists.
    std::vector<std::string> announced, created;
    std::string error;
  };
  const Row rows[] = {
      {"all announced",
       "",
       {"vocals.wav", "drums.wav", "bass.wav", "instrumental.wav"},
       {"bass.wav", "drums.wav", "instrumental.wav", "vocals.wav"},
       ""},
      {"the second refused", "drums.wav", {"vocals.wav", "drums.wav"}, {"vocals.wav"}, "WAV write failed: refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A folder for each row, so files of the first run cannot be mistaken for files of the second.
    const fs::path folder = dir / row.name;
    std::vector<std::string> announced;
    auto r = write_stems(stems, folder, 44100, [&](const fs::path& file) -> common::Result<void> {
      // EXPECT and not ASSERT: a failed ASSERT returns without a value, which a lambda returning a
      // Result does not allow.
      EXPECT_EQ(file.parent_path(), folder);
      EXPECT_FALSE(fs::exists(file)) << file;
      // Noted before the refusal is decided, so the refused name ends the list of announcements
      // although its file is never created.
      announced.push_back(file.filename().string());
      if (file.filename() == row.refused) return common::fail("WAV write failed: refused");
      return {};
    });
    EXPECT_EQ(r ? std::string() : r.error().message, row.error);
    EXPECT_EQ(announced, row.announced);
    EXPECT_EQ(wav_files(folder), row.created);
  }
}

// The header of a stem file, field by field.
TEST(WriteStemsTest, HeaderBytes) {
  test_support::TempDir dir;
  const std::vector<float> samples(2 * 300, 0.25f);  // 300 frames
  ASSERT_TRUE(write_stems({{"drums", samples}}, dir.path(), 48000).has_value());
  const auto bytes = file_bytes(dir / "drums.wav");
  // 300 frames of two 4-byte samples are 2400 bytes, and the header takes 68, in total 2468. The
  // check must stop the test on failure, because the lambdas below index without looking at the
  // size.
  ASSERT_EQ(bytes.size(), 68u + 300 * 8);
  auto field = [&](std::size_t offset, std::size_t size) {
    std::uint64_t v = 0;
    // WAV numbers are little-endian: byte i counts 256 to the power i, so 0x80 0xBB reads as
    // 0xBB80 = 48000. The cast comes before the shift so that the shift is done in 64 bits.
    for (std::size_t i = 0; i < size; ++i) v |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
    return v;
  };
  auto text = [&](std::size_t offset) { return std::string(bytes.begin() + offset, bytes.begin() + offset + 4); };
  struct Row {
    std::size_t offset;
    std::size_t size;
    std::uint64_t value;
  };
  EXPECT_EQ(text(0), "RIFF");
  EXPECT_EQ(text(8), "WAVE");
  EXPECT_EQ(text(12), "fmt ");
  EXPECT_EQ(text(60), "data");
  // The sizes depend on each other and on the sample count: the RIFF size leaves out its own first
  // 8 bytes (2468 - 8 = 2460), the byte rate is the rate times the 8-byte frame (384000), and the
  // data size is 300 * 8 = 2400. A change to the header's length moves the offsets after it.
  const std::vector<Row> rows = {
      {4, 4, bytes.size() - 8},
      {16, 4, 40},
      {20, 2, 0xFFFE},
      {22, 2, 2},
      {24, 4, 48000},
      {28, 4, 48000 * 8},
      {32, 2, 8},
      {34, 2, 32},
      {36, 2, 22},
      {38, 2, 32},
      {40, 4, 3},
      {64, 4, 300 * 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.offset);
    EXPECT_EQ(field(row.offset, row.size), row.value);
  }
  const std::vector<std::uint8_t> guid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  // These 16 bytes fill the gap between the last 4-byte field at 40 and the data tag at 60. They
  // are too long for `field`, which returns 64 bits.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 44, bytes.begin() + 60), guid);
}

// Data the 32-bit size fields cannot hold is refused before it is written:
// the header keeps describing what the file really holds.
TEST(WriteStemsTest, DataBeyondTheSizeFieldsIsRefused) {
  test_support::TempDir dir;
  auto file = velmora::audio::FloatWavWriter::create(dir / "big.wav", 44100);
  ASSERT_TRUE(file.has_value());
  const std::vector<float> some(4, 0.5f);
  ASSERT_TRUE(file->write(some).has_value());
  // Never read: the length alone is refused.
  const std::span<const float> too_much(some.data(), velmora::audio::kFloatWavMaxDataBytes / 4);
  // The span claims far more floats than the four behind it, so the writer has to refuse before it
  // touches an element. Its own length stays within the limit; added to the 16 bytes already
  // written it goes over.
  auto refused = file->write(too_much);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, velmora::audio::kTooLarge);
  // A refused write does not spoil the file: it can still be finished, and it holds the four
  // floats from before.
  ASSERT_TRUE(file->finish().has_value());
  const auto bytes = file_bytes(dir / "big.wav");
  EXPECT_EQ(bytes.size(), 68u + 16);
  // The data size starts at offset 64 with its lowest byte, so 16 here matches the four floats
  // really stored.
  EXPECT_EQ(bytes[64], 16);
}

}  // namespace
