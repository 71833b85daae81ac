// Choosing the device's output configuration, and what the output thread does
// when building or running the stream fails.
#include <gtest/gtest.h>

#include "audio/output_stream.h"
#include "player_fixture.h"

namespace {

using namespace player_test;
using pa::SampleFormat;
using velmora::app::audio::choose_output_config;

// The rows run from the preferred outcome to the failures. A stereo range holding the device's
// default rate wins at that rate, then a stereo range at its own highest rate, then the device's
// default configuration. A failed query or an empty list of ranges gives an error instead.
TEST(OutputConfig, PrefersStereoFloatAtTheDeviceRate) {
  struct Row {
    const char* name;
    common::Result<pa::OutputConfig> default_config;
    common::Result<std::vector<pa::OutputConfigRange>> ranges;
    common::Result<pa::OutputConfig> expected;
    // Empty in the rows that expect an error, where the loop checks that the log did not grow
    // instead of searching it.
    std::string log;  // the INFO line naming the choice
  };
  // Fixes the channel count at 2 and takes the lowest and highest rate of the range. Ranges with
  // another channel count are spelled out in their row.
  auto stereo = [](SampleFormat f, std::uint32_t lo, std::uint32_t hi) {
    return pa::OutputConfigRange{2, lo, hi, f, {}};
  };
  // The first three rows list the expected format last, so taking the first range that fits would
  // fail them. In the third, 44100 lies below both ranges, which start at 48000, so the format
  // decides first and F32 then runs at the top of its range, 192000, rather than at the rate
  // nearest the default.
  const Row rows[] = {
      {"F32 over I16 at the default rate", pa::OutputConfig{2, 48000, SampleFormat::I16, {}},
       std::vector{stereo(SampleFormat::I16, 44100, 48000), stereo(SampleFormat::F32, 8000, 96000)},
       pa::OutputConfig{2, 48000, SampleFormat::F32, {}},
       "Selected stereo output config at device rate channels=2 sample_rate=48000 format=F32"},
      {"I16 over I32, other formats last", pa::OutputConfig{2, 44100, SampleFormat::I32, {}},
       std::vector{stereo(SampleFormat::U16, 44100, 44100), stereo(SampleFormat::I32, 44100, 44100),
                   stereo(SampleFormat::I16, 44100, 44100)},
       pa::OutputConfig{2, 44100, SampleFormat::I16, {}},
       "Selected stereo output config at device rate channels=2 sample_rate=44100 format=I16"},
      {"no stereo range at the default rate: the first by format at its highest rate",
       pa::OutputConfig{2, 44100, SampleFormat::F32, {}},
       std::vector{stereo(SampleFormat::I16, 48000, 96000), stereo(SampleFormat::F32, 48000, 192000)},
       pa::OutputConfig{2, 192000, SampleFormat::F32, {}},
       "Selected stereo output config (fallback rate) channels=2 sample_rate=192000 format=F32"},
      {"no stereo range: the default configuration", pa::OutputConfig{6, 48000, SampleFormat::F32, {}},
       std::vector{pa::OutputConfigRange{1, 8000, 48000, SampleFormat::F32, {}},
                   pa::OutputConfigRange{6, 48000, 48000, SampleFormat::F32, {}}},
       pa::OutputConfig{6, 48000, SampleFormat::F32, {}},
       "Using default output config (no stereo config found) channels=6 sample_rate=48000 format=F32"},
      {"default unreadable", common::fail("device unplugged"), std::vector{stereo(SampleFormat::F32, 8000, 96000)},
       common::fail("Failed to get default output config: device unplugged"), ""},
      {"ranges unreadable", pa::OutputConfig{}, common::fail("device busy"),
       common::fail("Failed to query output configs: device busy"), ""},
      {"no ranges", pa::OutputConfig{}, std::vector<pa::OutputConfigRange>{},
       common::fail("No supported output configurations found"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log keeps growing from row to row. Searching from this offset keeps a line written by an
    // earlier row from satisfying this one.
    const std::size_t logged = log_text().size();
    // The device takes both results as they are, so a row can make either query fail on its own.
    auto host = fake_host(pa::FakeDevice{.default_config = row.default_config, .ranges = row.ranges});
    auto chosen = choose_output_config(*host->default_output_device());
    // This must stop the test on a mismatch, because the branches below read the value or the
    // error of both results by looking at the chosen one alone.
    ASSERT_EQ(chosen.has_value(), row.expected.has_value());
    if (chosen) {
      EXPECT_EQ(*chosen, *row.expected);
      EXPECT_NE(log_text().find(row.log, logged), std::string::npos) << log_text().substr(logged);
    } else {
      EXPECT_EQ(chosen.error().message, row.expected.error().message);
      EXPECT_EQ(log_text().size(), logged) << "a failed choice logs nothing";
    }
  }
}

TEST(OutputThread, PlaysTheConfigurationChosenAtCreationWhenTheDefaultDeviceChanges) {
  // The default device changes right after the player has asked for it: the
  // player chooses its configuration once, from the device it got, and its
  // stream runs on that device at that configuration, whatever the default
  // is by then. A one-second 48 kHz track lasts one second at every rate.
  struct Row {
    const char* name;
    pa::OutputConfig first;                // the device at creation: its default and only range
    // Without a value, the host has no default device after the first query.
    std::optional<pa::FakeDevice> second;  // the default from then on
    std::string log;                       // the player's line naming its output
  };
  const Row rows[] = {
      {"another rate and format",
       {2, 44100, SampleFormat::I16, {}},
       device_with({2, 48000, SampleFormat::F32, {}}),
       "output_sr=44100 output_fmt=I16 output_ch=2"},
      {"another channel count",
       {2, 96000, SampleFormat::I32, {}},
       device_with({1, 22050, SampleFormat::F32, {}}),
       "output_sr=96000 output_fmt=I32 output_ch=2"},
      {"a mono device, then a device that refuses streams",
       {1, 32000, SampleFormat::F32, {}},
       pa::FakeDevice{.build_error = "device busy"},
       "output_sr=32000 output_fmt=F32 output_ch=1"},
      {"no default device any more",
       {2, 8000, SampleFormat::I16, {}},
       std::nullopt,
       "output_sr=8000 output_fmt=I16 output_ch=2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t logged = log_text().size();
    auto host = fake_host(device_with(row.first));
    // The first query still gets the row's first device and a second one would get the
    // replacement. A player that asked again when building its stream would therefore show the
    // wrong configuration below, or get no stream at all.
    host->change_default_after(1, row.second);
    auto created = MultiTrackPlayer::create({constant_track(0.5f, 0.5f)}, host);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    // The first star unwraps the result, the second the pointer that owns the player. The player
    // lives until the end of the row, so the stream stays usable through the checks.
    MultiTrackPlayer& player = **created;
    // The stream is built on the output thread, so it may not exist yet when create returns.
    auto stream = host->wait_for_stream(kDeadline);
    ASSERT_NE(stream, nullptr) << log_text().substr(logged);

    EXPECT_EQ(stream->config(), row.first);
    EXPECT_EQ(player.output_config(), row.first);
    EXPECT_EQ(player.device_rate(), row.first.sample_rate);
    // The track lasts one second, so its length in output frames equals the device rate: 48000
    // source frames count as 44100 at 44.1 kHz.
    EXPECT_EQ(player.total_frames(), row.first.sample_rate);
    EXPECT_EQ(host->default_device_queries(), 1u);
    EXPECT_EQ(host->streams_built(), 1u);
    const std::string log = log_text().substr(logged);
    EXPECT_NE(log.find("Multi-track player initialized source_sr=48000 " + row.log), std::string::npos) << log;
    // The line logged for a choice contains this phrase once, whether it names a stereo
    // configuration or the default one, so counting the phrase counts the choices. The line about
    // the initialized player writes output_sr and does not match.
    std::size_t choices = 0;
    for (auto at = log.find("output config"); at != std::string::npos; at = log.find("output config", at + 1))
      ++choices;
    EXPECT_EQ(choices, 1u) << "the configuration is chosen once: " << log;

    // A tenth of a second of frames at the stream's rate is a tenth of a
    // second of the player's time, in the stream's format and channels.
    player.set_playing(true);
    // At 44100 Hz this is 4410 frames. In stereo I16 they take 4410 * 2 * 2 = 17640 bytes.
    const std::size_t tenth = row.first.sample_rate / 10;
    EXPECT_EQ(stream->render(tenth).size(), tenth * row.first.channels * pa::sample_bytes(row.first.sample_format));
    EXPECT_EQ(player.position(), tenth);
    const auto status = player.status();
    EXPECT_EQ(status.current_time, 0.1);
    EXPECT_EQ(status.duration, 1.0);
  }
}

TEST(OutputThread, LogsWhatKeepsTheStreamFromPlaying) {
  // The load itself succeeds (it only chooses the configuration); the thread
  // logs its failure and ends, and the player stays usable.
  struct Row {
    const char* name;
    pa::FakeDevice device;
    std::string log;
    // Tells a refused build, which leaves 0 streams, from a failed start, which leaves 1 that was
    // built but did not run.
    std::size_t built;  // streams the device built (none of them started)
  };
  const Row rows[] = {
      {"unsupported format", device_with({2, 48000, SampleFormat::U16, {}}),
       "Failed to build audio stream: Unsupported output format: U16", 0},
      {"the device refuses the stream", pa::FakeDevice{.build_error = "device busy"},
       "Failed to build audio stream: Failed to build stream: device busy", 0},
      {"the stream does not start", pa::FakeDevice{.start_error = "cannot start"},
       "Failed to start audio stream: cannot start", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t logged = log_text().size();
    auto host = fake_host(row.device);
    auto player = MultiTrackPlayer::create({constant_track(0.1f, 0.1f)}, host);
    ASSERT_TRUE(player.has_value());
    // The failure is logged by the output thread, possibly after create has returned, so the test
    // polls for it. Once the line is there, the count of built streams below is settled.
    EXPECT_TRUE(wait_until([&] { return log_text().find(row.log, logged) != std::string::npos; }))
        << log_text().substr(logged);
    EXPECT_EQ(host->streams_built(), row.built);
    // Null is expected in the last row too, although a stream was built there: this call does not
    // hand out a stream that failed to start. The thread has already given up, so there is nothing
    // to wait for.
    EXPECT_EQ(host->wait_for_stream(std::chrono::milliseconds(0)), nullptr);
    (*player)->set_playing(true);
    (*player)->seek(0.5);
    // No stream is consuming frames, so the position stays exactly where the seek put it even
    // though playing is on.
    EXPECT_EQ((*player)->status().current_time, 0.5);
    // Destroys the player but keeps the result that held it. This also checks that destruction
    // finishes when the output thread has already ended.
    player->reset();
    // Null in the rows where the device built nothing.
    if (auto stream = host->last_stream()) {
      EXPECT_TRUE(stream->released()) << "a stream that did not start is released at once";
    }
  }
}

TEST(OutputThread, LogsErrorsOfTheRunningStreamAndReleasesItWithThePlayer) {
  const std::size_t logged = log_text().size();
  auto s = start({constant_track(0.1f, 0.1f)});
  ASSERT_NE(s.stream, nullptr);
  s.stream->report_error("output underflow (3 periods)");
  EXPECT_TRUE(wait_until([&] {
    return log_text().find("Audio stream error: output underflow (3 periods)", logged) != std::string::npos;
  }));
  // A reported error is only logged; the stream stays open until the player goes.
  EXPECT_FALSE(s.stream->released());
  // The test keeps its own pointer to the fake stream, so the stream can still be questioned after
  // the player is destroyed.
  s.player.reset();
  EXPECT_TRUE(s.stream->released()) << "the destructor returns once the stream is gone";
  EXPECT_TRUE(s.stream->render(16).empty());
}

TEST(OutputThread, CreateFailsWithoutADeviceOrARate) {
  struct Row {
    const char* name;
    std::optional<pa::FakeDevice> device;
    DecodedTrack track;
    std::string error;
  };
  // The last two tracks each leave out one field, the rate or the channel count, and both get the
  // same message. The rows with a bad track use a default device, so the device cannot be the
  // cause of the error.
  const Row rows[] = {
      {"no device", std::nullopt, constant_track(0.1f, 0.1f), "No audio output device found"},
      {"a device rate of 0", device_with({2, 0, SampleFormat::F32, {}}), constant_track(0.1f, 0.1f),
       "The output device offers a sample rate of 0 Hz"},
      {"no configuration", pa::FakeDevice{.ranges = std::vector<pa::OutputConfigRange>{}}, constant_track(0.1f, 0.1f),
       "No supported output configurations found"},
      {"a track without channels", pa::FakeDevice{}, DecodedTrack{.samples = {0.1f}, .sample_rate = 48000},
       "Cannot play a track without channels or without a sample rate"},
      {"a track without a rate", pa::FakeDevice{}, DecodedTrack{.samples = {0.1f}, .channels = 1},
       "Cannot play a track without channels or without a sample rate"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built from the optional directly, so that the first row can have a host without any device.
    auto host = std::make_shared<pa::FakeOutputHost>(row.device);
    auto player = MultiTrackPlayer::create({row.track}, host);
    ASSERT_FALSE(player.has_value());
    EXPECT_EQ(player.error().message, row.error);
    // All these failures are found before a stream is requested from the device.
    EXPECT_EQ(host->streams_built(), 0u);
  }
}

}  // namespace
