// Audio metadata: the file-name rules, and real files made by sox and ffmpeg
// (tagged by ffmpeg), with durations checked against ffprobe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "velmora/audio/metadata.h"

namespace {

using namespace velmora::audio;
namespace fs = std::filesystem;

// Runs each path through both name_from_file and format_from_path; the paths are plain text and no
// files are made for them.
TEST(NameFromFile, FileNameTable) {
  struct Row {
    std::string path;
    std::string artist;
    std::string title;
    // Lower case whatever the path has; nothing when there is no extension or it is not valid
    // UTF-8.
    std::optional<std::string> format;
  };
  // The longest case shows the steps together: "a_b_-_c_d_MIX_export" has its underscores read as
  // spaces, is split at " - " into "a b" and "c d MIX export", and loses both trailing marks,
  // whatever their case. "_final.wav" must give an empty title, while ".." and a name that is not
  // UTF-8 give "Untitled". A bad byte in the extension costs only the format, and one in the stem
  // only the name.
  const std::vector<Row> rows = {
      {"/m/Artist - Song_master_v2.wav", "Artist", "Song", "wav"},
      {"/m/Artist_-_My_Song.mp3", "Artist", "My Song", "mp3"},
      {"/m/my_track (3).flac", "Unknown Artist", "my track", "flac"},
      {"/m/Song_master_final.wav", "Unknown Artist", "Song", "wav"},  // one pass
      {"/m/Song_final_master.wav", "Unknown Artist", "Song", "wav"},  // two passes
      {"/m/_final.wav", "Unknown Artist", "", "wav"},
      {"/m/ - Title.wav", "Unknown Artist", "- Title", "wav"},
      {"/m/Demo - .wav", "Unknown Artist", "Demo", "wav"},
      {"/m/A - B.mp3", "A", "B", "mp3"},
      {"/m/TRACK.WAV", "Unknown Artist", "TRACK", "wav"},
      {"/m/Take_V3.aiff", "Unknown Artist", "Take", "aiff"},
      {"/m/Take_v_v_V12.wav", "Unknown Artist", "Take", "wav"},
      {"/m/Song2.wav", "Unknown Artist", "Song2", "wav"},  // digits without a version mark stay
      {"/m/Live (Acoustic).wav", "Unknown Artist", "Live (Acoustic)", "wav"},
      {"/m/Copy ().wav", "Unknown Artist", "Copy", "wav"},
      {"/m/Band - Tune - Remix.ogg", "Band", "Tune - Remix", "ogg"},  // first separator
      {"/m/a_b_-_c_d_MIX_export.m4a", "a b", "c d", "m4a"},
      {"/m/.hidden", "Unknown Artist", ".hidden", std::nullopt},
      {"/m/noext", "Unknown Artist", "noext", std::nullopt},
      {"/m/dir/", "Unknown Artist", "dir", std::nullopt},
      {"/m/..", "Unknown Artist", "Untitled", std::nullopt},
      {"", "Unknown Artist", "Untitled", std::nullopt},
      {"/m/b\xff.wav", "Unknown Artist", "Untitled", "wav"},
      {"/m/x.W\xffV", "Unknown Artist", "x", std::nullopt},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message, since all rows share the same checks.
    SCOPED_TRACE(row.path);
    const auto name = name_from_file(row.path);
    EXPECT_EQ(name.artist, row.artist);
    EXPECT_EQ(name.title, row.title);
    EXPECT_EQ(format_from_path(row.path), row.format);
  }
}

// ffprobe prints one line for each stream, so only the first is kept. On failure the returned text
// is no number, and std::stod throws on it instead of comparing a wrong duration.
std::string ffprobe_duration(const fs::path& file) {
  auto r = test_support::run(
      {"ffprobe", "-v", "error", "-show_entries", "stream=duration", "-of", "csv=p=0", file.string()});
  return r.exit_code == 0 ? r.out.substr(0, r.out.find('\n')) : "ffprobe failed: " + r.err;
}

// Returns void because ASSERT_EQ needs that. A failure leaves only this helper: the calling test
// is marked as failed but goes on.
void make(const std::vector<std::string>& argv) {
  auto r = test_support::run(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
}

TEST(ReadAudioMetadata, FilesMadeBySoxAndFfmpeg) {
  // Without the tools the test fails; it is not skipped.
  ASSERT_TRUE(test_support::have_program("sox") && test_support::have_program("ffmpeg"));
  test_support::TempDir dir;
  const fs::path tone = dir / "tone.wav";
  // Half a second at 44100 Hz is 22050 frames of 16-bit stereo; every file below except empty.wav
  // is a copy or an encoding of it.
  make({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", tone.string(), "synth", "0.5", "sine", "440"});
  // The copies hold the same audio without tags, so artist and title can come only from the new
  // file name.
  fs::copy_file(tone, dir / "Artist - Song_master_v2.wav");
  fs::copy_file(tone, dir / "TRACK.WAV");
  // A trim to zero length leaves a valid WAV header with no samples behind it.
  make({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", (dir / "empty.wav").string(), "trim", "0", "0"});
  // One ffmpeg run writes every tagged file (each output with its own options).
  const std::vector<std::pair<std::string, std::vector<std::string>>> outputs = {
      {"tagged.mp3",
       {"-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "artist=Singer", "-metadata", "title=Hit", "-metadata",
        "album=Record"}},
      {"A - B.flac", {"-ac", "1", "-ar", "48000", "-metadata", "title=Only Title"}},
      {"album artist.m4a",
       {"-c:a", "aac", "-b:a", "96k", "-metadata", "album_artist=Band", "-metadata", "title=Track"}},
      {"info tags.wav", {"-c:a", "pcm_s24le", "-metadata", "artist=Wav Artist", "-metadata", "title=Wav Title"}},
      {"Blank - Artist.mp3", {"-metadata", "artist=   ", "-metadata", "title=Named"}},
      {"vorbis.ogg", {"-c:a", "libvorbis", "-ac", "1"}},
  };
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-i", tone.string()};
  for (const auto& [file, options] : outputs) {
    // ffmpeg applies options to the output that follows them, so each file's options must come
    // just before its path.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back((dir / file).string());
  }
  make(argv);

  struct Row {
    std::string file;
    std::string artist;
    std::string title;
    std::optional<std::string> album;
    std::string format;
    // Nothing here means that the reader must report the property as absent, not as zero.
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint8_t> bit_depth;
    std::optional<std::uint8_t> channels;
    // Where artist and title came from: "tags", "filename", or "mixed" when each has a different
    // origin.
    std::string source;
    std::string duration_of;  // the file whose ffprobe duration this one has (same audio); "": no duration
  };
  // "A - B.flac" is tagged with a title only, so its artist comes from the file name and the
  // source is "mixed". The artist tag of "Blank - Artist.mp3" is all spaces and must count as
  // missing, which gives "mixed" again. In "album artist.m4a" the album artist stands in for the
  // artist and still counts as a tag. MP3 and Vorbis report no bit depth, while the AAC file is
  // expected to report 16.
  const std::vector<Row> rows = {
      {"Artist - Song_master_v2.wav", "Artist", "Song", std::nullopt, "wav", 44100, 16, 2, "filename", "tone.wav"},
      {"TRACK.WAV", "Unknown Artist", "TRACK", std::nullopt, "wav", 44100, 16, 2, "filename", "tone.wav"},
      {"tagged.mp3", "Singer", "Hit", "Record", "mp3", 44100, std::nullopt, 2, "tags", "tagged.mp3"},
      {"A - B.flac", "A", "Only Title", std::nullopt, "flac", 48000, 16, 1, "mixed", "A - B.flac"},
      {"album artist.m4a", "Band", "Track", std::nullopt, "m4a", 44100, 16, 2, "tags", "album artist.m4a"},
      {"info tags.wav", "Wav Artist", "Wav Title", std::nullopt, "wav", 44100, 24, 2, "tags", "info tags.wav"},
      {"Blank - Artist.mp3", "Blank", "Named", std::nullopt, "mp3", 44100, std::nullopt, 2, "mixed", "tagged.mp3"},
      {"vorbis.ogg", "Unknown Artist", "vorbis", std::nullopt, "ogg", 44100, std::nullopt, 1, "filename", "vorbis.ogg"},
      // No audio at all: the reader knows no duration and no properties.
      {"empty.wav", "Unknown Artist", "empty", std::nullopt, "wav", std::nullopt, std::nullopt, std::nullopt,
       "filename", ""},
  };
  // The oracle's durations, asked for side by side.
  std::map<std::string, std::shared_future<std::string>> durations;
  for (const auto& row : rows) {
    // Several rows share a reference file, such as tone.wav, and ffprobe is started once for each.
    // The futures are shared because get() is then called once for every such row.
    if (row.duration_of.empty() || durations.contains(row.duration_of)) continue;
    durations[row.duration_of] =
        std::async(std::launch::async, [file = dir / row.duration_of] { return ffprobe_duration(file); }).share();
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    auto m = read_audio_metadata(dir / row.file);
    // Stops the test here, since the checks below dereference the result.
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->artist, row.artist);
    EXPECT_EQ(m->title, row.title);
    EXPECT_EQ(m->album, row.album);
    EXPECT_EQ(m->format, row.format);
    EXPECT_EQ(m->sample_rate, row.sample_rate);
    EXPECT_EQ(m->bit_depth, row.bit_depth);
    EXPECT_EQ(m->channels, row.channels);
    EXPECT_EQ(to_string(m->source), row.source);
    // Also an ASSERT, because the duration is dereferenced below whenever the row names a
    // reference file.
    ASSERT_EQ(m->duration_secs.has_value(), !row.duration_of.empty());
    const auto json = to_json(*m);
    // An unknown duration has no key in the JSON at all, unlike the other optional fields, which
    // are written as null.
    EXPECT_EQ(json.contains("durationSecs"), !row.duration_of.empty());
    if (!row.duration_of.empty()) {
      // ffprobe prints six decimals, hence the tolerance; the JSON value must equal the reader's
      // exactly.
      EXPECT_NEAR(*m->duration_secs, std::stod(durations.at(row.duration_of).get()), 1e-6);
      EXPECT_EQ(json["durationSecs"], *m->duration_secs);
    }
  }
}

// Compares the dumped text, so the order of the keys is checked along with names and values. Album
// and bit depth are left unset and must appear as null.
TEST(ReadAudioMetadata, ReplyShape) {
  AudioMetadata m{.artist = "A",
                  .title = "",
                  .duration_secs = 1.25,
                  .format = "mp3",
                  .sample_rate = 44100,
                  .channels = 2,
                  .source = NameSource::Mixed};
  EXPECT_EQ(
      to_json(m).dump(),
      R"({"artist":"A","title":"","album":null,"durationSecs":1.25,"format":"mp3","sampleRate":44100,"bitDepth":null,"channels":2,"source":"mixed"})");
  // The duration's key must now vanish while the format turns into null; the bit depth takes the
  // opposite way, from null to 24.
  m.duration_secs.reset();
  m.format.reset();
  m.bit_depth = 24;
  EXPECT_EQ(
      to_json(m).dump(),
      R"({"artist":"A","title":"","album":null,"format":null,"sampleRate":44100,"bitDepth":24,"channels":2,"source":"mixed"})");
}

TEST(ReadAudioMetadata, FilesThatCannotBeRead) {
  test_support::TempDir dir;
  std::ofstream(dir / "notes.txt") << "not audio";
  std::ofstream(dir / "broken.flac") << "not audio either";
  // A folder and a FIFO with a .wav name show that the kind of the file is checked, not just its
  // extension.
  fs::create_directory(dir / "folder.wav");
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  struct Row {
    std::string file;
    std::string error;
  };
  // The first three must fail on opening, each with its own reason. The last two open but cannot
  // be read: one has an extension no format is known for, the other a known extension over content
  // that does not match it.
  const std::vector<Row> rows = {
      {"missing.wav", "Failed to open audio file: No such file or directory (os error 2)"},
      {"pipe.wav", "Failed to open audio file: not a regular file"},
      {"folder.wav", "Failed to open audio file: not a regular file"},
      {"notes.txt", "Failed to read audio metadata: no audio format is known for this file's extension"},
      {"broken.flac", "Failed to read audio metadata: the file is damaged or not of the format its extension names"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    // A FIFO must not hold the read: wait with a deadline, not for ever.
    std::packaged_task<common::Result<AudioMetadata>()> task([p = dir / row.file] { return read_audio_metadata(p); });
    auto pending = task.get_future();
    // Detached, so a read that hangs cannot block the test in a join. The task holds its own copy
    // of the path and does not depend on the row if the test ends first.
    std::thread(std::move(task)).detach();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto m = pending.get();
    // Must hold before error() is read in the next check.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, row.error);
  }
}

}  // namespace
