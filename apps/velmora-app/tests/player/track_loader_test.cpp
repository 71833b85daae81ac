// Loading files for the player: WAV through our reader, the rest through the
// conversion engine's decoder; the load job's failures leave nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "audio/start_player.h"
#include "audio/track_loader.h"
#include "player_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wav_builder.h"

namespace {

using namespace player_test;
namespace fs = std::filesystem;
namespace wav = test_support::wav;
using velmora::app::audio::estimate_track_bytes;
using velmora::app::audio::load_track;
using velmora::app::audio::LoadOptions;
using velmora::app::audio::start_player;

// The cast to unsigned keeps a negative value's two's complement bits: -32768 has 0x8000 in its
// low 16 bits, the form a 16-bit sample takes in a WAV file.
std::vector<std::uint8_t> le(std::initializer_list<std::int64_t> values, int bytes) {
  std::vector<std::uint8_t> out;
  for (auto v : values) wav::put(out, static_cast<std::uint64_t>(v), bytes);
  return out;
}

// A failed ASSERT returns from this helper alone. The calling test runs on, so a load error that
// follows may merely echo the ffmpeg failure reported here.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test_support::run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Frames of `path` as the ffmpeg program decodes them (the oracle for the decoder road).
std::uint64_t ffmpeg_frames(const fs::path& path, int channels) {
  // No rate or channel option is passed, so the raw output keeps the file's own layout. Dividing
  // the byte count by 4 and then by `channels` gives frames only if `channels` matches the file.
  auto r = test_support::run({"ffmpeg", "-v", "error", "-i", path.string(), "-f", "f32le", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.size() / sizeof(float) / channels;
}

// Linux lists one directory per live thread here, so the count includes the calling thread.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(TrackLoader, DecodesEachKindOfFile) {
  test_support::TempDir dir;
  struct Row {
    const char* name;
    // The extension matters for files made by sox or ffmpeg, which pick the output format from it.
    std::string file;
    std::function<void(const fs::path&)> make;
    // A non-empty text makes this a failure row: the load must fail with exactly this message, and
    // the fields below are not looked at.
    std::string error;  // "{}" stands for the path
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::uint64_t frames = 0;  // 0: as the ffmpeg program decodes the file
    std::vector<float> first;  // the first samples
  };
  const Row rows[] = {
      {"16-bit WAV",
       "s16.wav",
       [](const fs::path& p) {
         // Four 16-bit values in two channels make two frames. Full scale is 32768, so -32768
         // becomes -1.0 and 16384 becomes 0.5, while 32767 stays just below 1.0.
         test_support::write_file(p,
                                  wav::riff({wav::fmt_chunk({}), wav::data_chunk(le({-32768, 32767, 0, 16384}, 2))}));
       },
       "",
       2,
       44100,
       16,
       2,
       {-1.0f, 32767.0f / 32768.0f, 0.0f, 0.5f}},
      {"24-bit mono WAV",
       "s24.wav",
       [](const fs::path& p) {
         // Full scale at 24 bits is 8388608 (2 to the 23rd), and the lowest value again maps to
         // exactly -1.0.
         test_support::write_file(p, wav::riff({wav::fmt_chunk({.channels = 1, .rate = 48000, .bits = 24}),
                                                wav::data_chunk(le({8388607, -8388608}, 3))}));
       },
       "",
       1,
       48000,
       24,
       2,
       {8388607.0f / 8388608.0f, -1.0f}},
      {"cut short: only the frames present",
       "short.wav",
       [](const fs::path& p) {
         // The data chunk states 1000000 bytes but holds 8. At 4 bytes a frame that is 2 frames,
         // and the load must succeed with those.
         test_support::write_file(
             p, wav::riff({wav::fmt_chunk({}), wav::data_chunk(le({100, 200, 300, 400}, 2), 1000000)}));
       },
       "",
       2,
       44100,
       16,
       2,
       {100.0f / 32768, 200.0f / 32768, 300.0f / 32768, 400.0f / 32768}},
      {"streamed header",
       "streamed.wav",
       [](const fs::path& p) {
         // The largest 32-bit size is what a writer leaves when it cannot go back to fill in the
         // length. The 4 bytes present are one stereo frame.
         test_support::write_file(p, wav::riff({wav::fmt_chunk({}), wav::data_chunk(le({100, 200}, 2), 0xFFFFFFFF)}));
       },
       "",
       2,
       44100,
       16,
       1,
       {100.0f / 32768, 200.0f / 32768}},
      {"ADPCM WAV: the decoder's road",
       "adpcm.wav",
       [](const fs::path& p) {
         // ADPCM is stored in whole blocks, so the frame count need not be 0.5 s x 22050 = 11025;
         // the row leaves it at 0 to take ffmpeg's count.
         ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5:sample_rate=22050", "-c:a", "adpcm_ima_wav",
                 p.string()});
       },
       "",
       1,
       22050,
       4,
       0,
       {}},
      {"mono MP3",
       "mono.mp3",
       [](const fs::path& p) {
         // The encoding is lossy and may add padding, so no sample values are listed and the
         // length comes from ffmpeg.
         sox({"-n", "-r", "44100", "-c", "1", p.string(), "synth", "0.5", "sine", "440"});
       },
       "",
       1,
       44100,
       16,
       0,
       {}},
      {"24-bit FLAC",
       "s24.flac",
       [](const fs::path& p) {
         // FLAC is lossless, so the length is exact: 0.25 s x 96000 = 24000 frames.
         sox({"-n", "-r", "96000", "-c", "2", "-b", "24", p.string(), "synth", "0.25", "sine", "440"});
       },
       "",
       2,
       96000,
       24,
       24000,
       {}},
      {"missing", "missing.wav", [](const fs::path&) {}, "Cannot open '{}': No such file or directory"},
      {"not audio", "notes.txt", [](const fs::path& p) { std::ofstream(p) << "these are not samples\n"; },
       "Probe failed for '{}': Invalid data found when processing input"},
      {"no audio track", "video.mkv",
       [](const fs::path& p) {
         // This is a valid container holding a video stream alone, so it gets past the probe that
         // rejects the text file above and fails for want of audio.
         ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=0.1:size=32x32:rate=10", "-c:v", "mpeg4", p.string()});
       },
       "No audio track in '{}'"},
      {"zero channels", "nochannels.wav",
       [](const fs::path& p) {
         // The block align is given outright because channels times bytes per sample would be 0
         // here.
         test_support::write_file(
             p, wav::riff({wav::fmt_chunk({.channels = 0, .block_align = 2}), wav::data_chunk(le({1, 2}, 2))}));
       },
       "Cannot play '{}': it declares zero channels"},
      {"a rate of 0 Hz", "norate.wav",
       [](const fs::path& p) {
         test_support::write_file(p, wav::riff({wav::fmt_chunk({.rate = 0}), wav::data_chunk(le({1, 2}, 2))}));
       },
       "Cannot play '{}': it declares a sample rate of 0 Hz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir / row.file;
    row.make(path);
    auto track = load_track(path.string());
    if (!row.error.empty()) {
      ASSERT_FALSE(track.has_value());
      // The pattern comes from the table at run time, so fmt cannot check it at compile time and
      // needs the runtime wrapper.
      EXPECT_EQ(track.error().message, fmt::format(fmt::runtime(row.error), path.string()));
      continue;
    }
    ASSERT_TRUE(track.has_value()) << track.error().message;
    EXPECT_EQ(track->channels, row.channels);
    EXPECT_EQ(track->sample_rate, row.rate);
    EXPECT_EQ(track->bits_per_sample, row.bits);
    EXPECT_EQ(track->frames(), row.frames ? row.frames : ffmpeg_frames(path, row.channels));
    EXPECT_EQ(track->samples.size(), track->frames() * row.channels);
    // This must stop the test on failure: the next line builds a range of `first.size()` samples,
    // which would run past the end of a shorter track.
    ASSERT_GE(track->samples.size(), row.first.size());
    // Exact comparison works because the expected values are integers of at most 24 bits over a
    // power of two, which a float holds without rounding.
    EXPECT_EQ(std::vector<float>(track->samples.begin(), track->samples.begin() + row.first.size()), row.first);
  }
}

TEST(TrackLoader, EstimatesTheMemoryOfTheSamples) {
  test_support::TempDir dir;
  const fs::path s16 = dir / "s16.wav", cut = dir / "cut.wav", mp3 = dir / "long.mp3";
  sox({"-n", "-r", "48000", "-c", "2", "-b", "16", s16.string(), "synth", "1", "sine", "440"});
  // Three 16-bit values are 6 bytes, or one and a half stereo frames, against 4000 stated.
  // Completing the last frame gives 2 frames x 2 channels x 4 bytes = 16.
  test_support::write_file(cut, wav::riff({wav::fmt_chunk({}), wav::data_chunk(le({1, 2, 3}, 2), 4000)}));
  sox({"-n", "-r", "44100", "-c", "2", mp3.string(), "synth", "10", "sine", "440"});
  struct Row {
    const char* name;
    fs::path path;
    // Equal bounds demand an exact estimate. The MP3 row allows 1% above 10 s x 44100 frames:
    // 3528000 to 3563280 bytes.
    std::uint64_t low, high;  // bytes
  };
  const Row rows[] = {
      {"WAV: its frames as floats", s16, 48000 * 2 * 4, 48000 * 2 * 4},
      {"cut short: what is there, the last frame completed", cut, 4 * 4, 4 * 4},
      {"MP3: the stated length", mp3, 441000 * 2 * 4, 441000 * 2 * 4 * 101 / 100},
      {"missing: unknown", dir / "missing.wav", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t bytes = estimate_track_bytes(row.path.string());
    EXPECT_GE(bytes, row.low);
    EXPECT_LE(bytes, row.high);
  }
}

TEST(StartPlayer, AFailedLoadLeavesNoPlayerAndNoThread) {
  test_support::TempDir dir;
  const fs::path a = dir / "a.wav", c = dir / "c.wav", bad = dir / "bad.wav";
  sox({"-n", "-r", "48000", "-c", "2", "-b", "16", a.string(), "synth", "1", "sine", "440"});
  sox({"-n", "-r", "48000", "-c", "2", "-b", "16", c.string(), "synth", "1", "sine", "660"});
  test_support::write_file(bad,
                           wav::riff({wav::fmt_chunk({.channels = 0, .block_align = 2}), wav::data_chunk(le({1}, 2))}));
  const std::string missing = (dir / "b.wav").string();
  struct Row {
    const char* name;
    std::vector<std::string> paths;
    std::optional<std::uint64_t> memory;  // bytes free
    std::string error;
    // In the row with a missing file, c.wav comes after it and is still listed: one failure must
    // not keep the other files from being read.
    std::vector<std::string> loaded;  // files the load read to their end before failing
  };
  // In the memory row the two one-second tracks need 2 x 48000 x 2 x 4 = 768000 bytes as floats,
  // more than the 524288 reported free. The message shows these in MiB as 1 and 0.
  const Row rows[] = {
      {"no paths", {}, std::nullopt, "No tracks to load", {}},
      {"the second of three missing",
       {a.string(), missing, c.string()},
       std::nullopt,
       "Cannot open '" + missing + "': No such file or directory",
       {a.string(), c.string()}},
      {"zero channels",
       {a.string(), bad.string()},
       std::nullopt,
       "Cannot play '" + bad.string() + "': it declares zero channels",
       {a.string()}},
      {"more than the memory free",
       {a.string(), c.string()},
       512 * 1024,
       "Not enough memory to load tracks (1 MiB needed, 0 MiB available)",
       {}},
  };
  // A sanitizer's runtime starts a helper thread with the process's first
  // thread: let that happen before counting.
  std::thread([] {}).join();
  // Taken once, before the first load, so a thread left behind by any row also shows up in the
  // rows after it.
  const std::size_t threads = thread_count();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log text grows over the whole program, so its length now marks where this row's lines
    // begin.
    const std::size_t logged = log_text().size();
    auto host = fake_host();
    auto player = start_player(row.paths, LoadOptions{.host = host, .available_memory = [&] { return row.memory; }});
    ASSERT_FALSE(player.has_value());
    EXPECT_EQ(player.error().message, row.error);
    EXPECT_EQ(host->streams_built(), 0u);
    // Polled, since a thread that is finishing can stay listed for a moment.
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads; })) << thread_count() << " threads";
    const std::string log = log_text().substr(logged);
    // The trailing space ends the match at the full path, so a longer path with the same beginning
    // does not count.
    for (const std::string& path : row.loaded) EXPECT_NE(log.find("path=" + path + " "), std::string::npos) << path;
    EXPECT_EQ(log.find("Multi-track player initialized"), std::string::npos);
  }
}

TEST(StartPlayer, LoadsEveryTrackAndStartsPaused) {
  test_support::TempDir dir;
  const fs::path a = dir / "a.wav", b = dir / "b.flac";
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", a.string(), "synth", "2", "sine", "440"});
  sox({"-n", "-r", "48000", "-c", "1", "-b", "24", b.string(), "synth", "1", "sine", "660"});
  auto host = fake_host();  // 48 kHz
  auto player = start_player({a.string(), b.string()}, LoadOptions{.host = host, .available_memory = {}});
  ASSERT_TRUE(player.has_value()) << player.error().message;
  const auto& p = **player;
  ASSERT_EQ(p.tracks().size(), 2u);
  EXPECT_EQ(p.source_rate(), 44100u);
  EXPECT_EQ(p.device_rate(), 48000u);
  // The 2 s track has 88200 frames at its own 44100 Hz, which become 2 x 48000 = 96000 at the
  // device's rate.
  EXPECT_EQ(p.total_frames(), 96000u);  // the longest track, in device frames
  EXPECT_DOUBLE_EQ(p.tracks()[0].duration_secs, 2.0);
  EXPECT_DOUBLE_EQ(p.tracks()[1].duration_secs, 1.0);
  EXPECT_EQ(p.tracks()[1].channels, 1);
  EXPECT_EQ(p.position(), 0u);
  EXPECT_FALSE(p.playing());
  EXPECT_EQ(p.master_volume(), 1.0f);
  for (const auto& track : p.tracks()) {
    EXPECT_EQ(track.volume.load(), 1.0f);
    EXPECT_FALSE(track.muted.load());
    EXPECT_FALSE(track.soloed.load());
    EXPECT_EQ(track.peak_l.load(), 0.0f);
  }
  // Paused concerns playback alone: the output stream must still be started.
  EXPECT_NE(host->wait_for_stream(kDeadline), nullptr);
}

}  // namespace
