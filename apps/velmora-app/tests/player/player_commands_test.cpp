// The player commands through the router, on a fake output device.
#include <gtest/gtest.h>

#include <future>

#include "commands/player/player_commands.h"
#include "player_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wav_builder.h"

namespace {

using namespace player_test;
namespace fs = std::filesystem;
namespace wav = test_support::wav;
using velmora::app::Call;
using velmora::app::Json;
using velmora::app::Reply;

// A 16-bit WAV holding `values` (interleaved) at `rate`.
fs::path write_wav(const fs::path& path, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                   const std::vector<std::int32_t>& values) {
  std::vector<std::uint8_t> data;
  // The cast keeps the two's complement bits of negative samples, and bits / 8 says how many low
  // bytes are stored: 2 for 16-bit, 3 for 24-bit. For example, -32000 is 0xFFFF8300 and is stored
  // as the 16-bit value 0x8300.
  for (auto v : values) wav::put(data, static_cast<std::uint32_t>(v), bits / 8);
  test_support::write_file(
      path, wav::riff({wav::fmt_chunk({.channels = channels, .rate = rate, .bits = bits}), wav::data_chunk(data)}));
  return path;
}

// `frames` stereo frames of one 16-bit value.
fs::path constant_wav(const fs::path& path, std::int32_t value, std::size_t frames, std::uint32_t rate = 48000,
                      std::uint16_t bits = 16) {
  // Two values per frame, because the file is stereo: 100 frames need 200 values.
  return write_wav(path, 2, rate, bits, std::vector<std::int32_t>(frames * 2, value));
}

// Sends commands by name through a real router and reads the reply, while the fake host stands in
// for the sound device. The host is shared by all loads of a test, so a test can render the stream
// of its current player and still hold the one before.
class PlayerCommands : public ::testing::Test {
 protected:
  PlayerCommands() {
    // Must be set before the first load, so that the player opens its stream on the fake host.
    state_.player->output_host = host_;
    velmora::app::commands::player::register_player_commands(router_);
  }

  Reply call(const std::string& name, Json args = Json::object()) {
    // Shared with the callback, because the reply may come after this function has given up
    // waiting. The promise must still exist then.
    auto done = std::make_shared<std::promise<Reply>>();
    auto answer = done->get_future();
    Call c{name, std::move(args), [done](Reply r) { done->set_value(std::move(r)); }};
    EXPECT_TRUE(router_.invoke(std::move(c), nullptr));
    // A command that does not answer in time becomes an error reply, so the test fails instead of
    // hanging.
    if (answer.wait_for(kDeadline) != std::future_status::ready) return std::unexpected("no reply");
    return answer.get();
  }

  Json load(const std::vector<fs::path>& files) {
    Json paths = Json::array();
    for (const auto& f : files) paths.push_back(f.string());
    auto reply = call("player_load_tracks", {{"paths", paths}});
    // Not fatal here: after a failed load the caller gets a null Json and its own checks fail as
    // well.
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
    return reply ? *reply : Json();
  }

  // The stream of the player loaded last.
  std::shared_ptr<pa::FakeStream> stream() { return host_->wait_for_stream(kDeadline); }

  // An error reply turns into null, whose text matches none of the expected status objects.
  Json status() { return call("player_status").value_or(Json()); }

  test_support::TempDir dir_;
  std::shared_ptr<pa::FakeOutputHost> host_ = fake_host();  // 48 kHz stereo F32
  velmora::app::Managed state_;
  common::Runtime runtime_{common::RuntimeOptions{.workers = 2}};
  // Declared last because it is built from state_ and runtime_. Members are destroyed in reverse
  // order, so the router goes before the two it was given.
  velmora::app::Router router_{state_, runtime_};
};

TEST_F(PlayerCommands, WithoutAPlayer) {
  struct Row {
    const char* command;
    Json args;
    Reply reply;
  };
  const std::string no_player = "No player loaded";
  // Controls fail without a player, but status and stop succeed. The last three rows show that
  // arguments are checked before the player is looked up: they report the bad argument, not the
  // absent player. The row with two bad arguments reports index, the first of them.
  const Row rows[] = {
      {"player_play", Json::object(), std::unexpected(no_player)},
      {"player_pause", Json::object(), std::unexpected(no_player)},
      {"player_seek", {{"seconds", 1.5}}, std::unexpected(no_player)},
      {"player_set_mute", {{"index", 0}, {"muted", true}}, std::unexpected(no_player)},
      {"player_set_solo", {{"index", 0}, {"soloed", true}}, std::unexpected(no_player)},
      {"player_set_volume", {{"index", 0}, {"volume", 0.5}}, std::unexpected(no_player)},
      {"player_set_master_volume", {{"volume", 0.5}}, std::unexpected(no_player)},
      {"player_status", Json::object(),
       Json::parse(R"({"playing":false,"currentTime":0.0,"duration":0.0,"peaks":[]})")},
      {"player_stop", Json::object(), Json(nullptr)},
      {"player_set_mute",
       {{"index", -1}, {"muted", "yes"}},
       std::unexpected(std::string(
           "invalid args `index` for command `player_set_mute`: invalid value: integer `-1`, expected u64"))},
      {"player_set_volume",
       {{"index", 0}},
       std::unexpected(std::string("invalid args `volume` for command `player_set_volume`: command "
                                   "player_set_volume missing required key volume"))},
      {"player_load_tracks",
       {{"paths", "a.wav"}},
       std::unexpected(std::string("invalid args `paths` for command `player_load_tracks`: invalid type: string "
                                   "\"a.wav\", expected a sequence"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args.dump());
    auto reply = call(row.command, row.args);
    ASSERT_EQ(reply.has_value(), row.reply.has_value());
    if (reply) {
      // Comparing the text also checks the order of the keys and that zero is written as 0.0,
      // which a comparison of the values would let pass.
      EXPECT_EQ(reply->dump(), row.reply->dump());
    } else {
      EXPECT_EQ(reply.error(), row.reply.error());
    }
  }
  // No command here may open the device, not even the load, whose paths are rejected.
  EXPECT_EQ(host_->streams_built(), 0u);
}

TEST_F(PlayerCommands, LoadReply) {
  const auto s16 = constant_wav(dir_ / "s16.wav", 100, 48000);
  // Half a second long: 24000 frames at 48 kHz. The other two files last one second.
  const auto s24 = constant_wav(dir_ / "s24.wav", 100, 24000, 48000, 24);
  const auto mono = write_wav(dir_ / "mono.wav", 1, 44100, 16, std::vector<std::int32_t>(44100, 100));
  struct Row {
    const char* name;
    std::vector<fs::path> files;
    std::size_t track_count;
    double duration;
    std::uint32_t rate;
    std::uint16_t bits;
    std::uint16_t channels;
    std::vector<std::uint16_t> track_channels;
  };
  // The rate and the channel count come from the first track and the duration from the longest, so
  // the half-second file does not shorten any row. The bit depth is that of the second track when
  // there is one: 24 for s16 then s24, but 16 for the reverse order.
  const Row rows[] = {
      {"16-bit then 24-bit: the second's width", {s16, s24}, 2, 1.0, 48000, 24, 2, {2, 2}},
      {"24-bit then 16-bit", {s24, s16}, 2, 1.0, 48000, 16, 2, {2, 2}},
      {"one 16-bit track", {s16}, 1, 1.0, 48000, 16, 2, {2}},
      {"mono at 44.1 kHz first: its rate and channels", {mono, s24, s16}, 3, 1.0, 44100, 24, 1, {1, 2, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json reply = load(row.files);
    // The keys are compared as a list, so their order in the reply counts, not just their
    // presence.
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"trackCount", "durationSecs", "sampleRate", "bitsPerSample", "channels",
                                              "trackChannels", "waveforms"}));
    EXPECT_EQ(reply["trackCount"], row.track_count);
    EXPECT_EQ(reply["durationSecs"].get<double>(), row.duration);
    EXPECT_EQ(reply["sampleRate"], row.rate);
    EXPECT_EQ(reply["bitsPerSample"], row.bits);
    EXPECT_EQ(reply["channels"], row.channels);
    EXPECT_EQ(reply["trackChannels"].get<std::vector<std::uint16_t>>(), row.track_channels);
    // One waveform per track. The size is checked here and the contents in the next test.
    ASSERT_EQ(reply["waveforms"].size(), row.track_count);
  }
}

TEST_F(PlayerCommands, WaveformOfAShortTrack) {
  // 1000 mono frames: one frame per bin for the first 1000 bins, the rest empty.
  std::vector<std::int32_t> values(1000);
  // Runs from -32000 to 31936, inside the 16-bit range. Multiples of 64 divided by 32768 are
  // multiples of 1/512, which a float holds exactly, so the bins can be compared for equality.
  for (int i = 0; i < 1000; ++i) values[i] = (i - 500) * 64;
  Json reply = load({write_wav(dir_ / "short.wav", 1, 8000, 16, values)});
  const Json& waveform = reply["waveforms"][0];
  EXPECT_EQ(waveform.dump().substr(0, 11), R"({"minMax":[)");
  // 1000 frames at 8000 Hz. The waveform describes the file at its own rate, not at the 48 kHz of
  // the device.
  EXPECT_EQ(waveform["durationSecs"].get<double>(), 0.125);
  EXPECT_EQ(waveform["sampleRate"], 8000);
  // The number of bins stays 2000 even when the track has fewer frames.
  ASSERT_EQ(waveform["minMax"].size(), 2000u);
  for (int b = 0; b < 2000; ++b) {
    const float v = b < 1000 ? static_cast<float>(values[b]) / 32768.0f : 0.0f;
    // With one frame per bin, the minimum and maximum are the same sample. An empty bin has its
    // minimum above its maximum, which sets it apart from a silent one, which would be 0 and 0.
    const auto expected = b < 1000 ? std::vector<float>{v, v} : std::vector<float>{1.0f, -1.0f};
    // Written in the shortest form that reads back as the same float.
    ASSERT_EQ(waveform["minMax"][b].get<std::vector<float>>(), expected) << "bin " << b;
  }
  EXPECT_NE(waveform.dump().find("[-0.9746094,-0.9746094]"), std::string::npos) << "-499/512 as a float";
}

TEST_F(PlayerCommands, ControlsReachTheMix) {
  // One stereo track of 0.25 (8192 / 32768); each row sends its command to a
  // freshly loaded player and renders a period.
  const auto file = constant_wav(dir_ / "quarter.wav", 8192, 48000);
  struct Row {
    const char* command;
    Json args;
    float left;  // the first output sample
  };
  // Track volume is held between 0 and 2, so 3.5 gives 0.25 * 2 = 0.5 and -1 gives silence. Master
  // volume stops at 1, so 1.5 leaves 0.25 as it is. Index 1 names no loaded track: the command
  // succeeds and changes nothing, and a solo there does not silence track 0.
  const Row rows[] = {
      {"player_set_volume", {{"index", 0}, {"volume", 3.5}}, 0.5f},
      {"player_set_volume", {{"index", 0}, {"volume", -1}}, 0.0f},
      {"player_set_volume", {{"index", 0}, {"volume", 0.5}}, 0.125f},
      {"player_set_volume", {{"index", 1}, {"volume", 0.5}}, 0.25f},
      {"player_set_master_volume", {{"volume", 1.5}}, 0.25f},
      {"player_set_master_volume", {{"volume", 0.5}}, 0.125f},
      {"player_set_master_volume", {{"volume", -0.5}}, 0.0f},
      {"player_set_mute", {{"index", 0}, {"muted", true}}, 0.0f},
      {"player_set_mute", {{"index", 1}, {"muted", true}}, 0.25f},
      {"player_set_solo", {{"index", 1}, {"soloed", true}}, 0.25f},
      {"player_pause", Json::object(), 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args.dump());
    // A new player per row, so a volume or mute from the row before does not carry over.
    load({file});
    auto out = stream();
    ASSERT_NE(out, nullptr);
    // Playing starts before the row's command, so that the pause row has something to stop and
    // silence in the other rows comes from the control.
    ASSERT_TRUE(call("player_play").has_value());
    auto reply = call(row.command, row.args);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->is_null());
    // The change must already show in the first sample rendered after the reply.
    EXPECT_EQ(render_f32(*out, 4)[0], row.left);
  }
}

TEST_F(PlayerCommands, SeekingAndTheEnd) {
  load({constant_wav(dir_ / "a.wav", 8192, 4800)});  // 0.1 s
  auto out = stream();
  ASSERT_NE(out, nullptr);
  struct Row {
    double seconds;
    double current_time;
  };
  // Seeks are held to the length of the track: -5 goes to 0 and 1e9 to the end at 0.1. They do not
  // start playback.
  for (const Row& row : {Row{-5, 0.0}, Row{0.05, 0.05}, Row{1e9, 0.1}}) {
    SCOPED_TRACE(row.seconds);
    ASSERT_TRUE(call("player_seek", {{"seconds", row.seconds}}).has_value());
    Json st = status();
    EXPECT_EQ(st["currentTime"].get<double>(), row.current_time);
    EXPECT_EQ(st["duration"].get<double>(), 0.1);
    EXPECT_FALSE(st["playing"].get<bool>());
  }
  // At the end, play stops again within one period and the position stays.
  ASSERT_TRUE(call("player_play").has_value());
  // 64 stereo frames make 128 samples, all silent because no frames are left.
  EXPECT_EQ(render_f32(*out, 64), std::vector<float>(128, 0.0f));
  // Read after the render, because it is the rendering of a period that finds the end and turns
  // playing off.
  Json st = status();
  EXPECT_FALSE(st["playing"].get<bool>());
  EXPECT_EQ(st["currentTime"].get<double>(), 0.1);
  // Back to the start: it plays from the beginning.
  ASSERT_TRUE(call("player_seek", {{"seconds", 0}}).has_value());
  ASSERT_TRUE(call("player_play").has_value());
  // 480 frames at 48 kHz are the 0.01 s expected as the position below.
  EXPECT_EQ(render_f32(*out, 480)[0], 0.25f);
  st = status();
  EXPECT_TRUE(st["playing"].get<bool>());
  EXPECT_EQ(st["currentTime"].get<double>(), 0.01);
  // One pair per track, left then right.
  EXPECT_EQ(st["peaks"].dump(), "[[0.25,0.25]]");
  // Paused, the meters fall to 0.92 of themselves per period, written as the floats they are.
  ASSERT_TRUE(call("player_pause").has_value());
  // One call is one period, whatever its size, so these 16 frames lower the meter once: 0.25 *
  // 0.92 = 0.23.
  render_f32(*out, 16);
  EXPECT_EQ(status()["peaks"].dump(), "[[0.23,0.23]]");
}

TEST_F(PlayerCommands, AFailedLoadRemovesThePlayingOne) {
  load({constant_wav(dir_ / "a.wav", 8192, 48000)});
  // Held across the next load, so that the old stream can be checked after its player is gone.
  auto first = stream();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(call("player_play").has_value());
  EXPECT_EQ(render_f32(*first, 4)[0], 0.25f);

  const std::string missing = (dir_ / "missing.wav").string();
  auto reply = call("player_load_tracks", {{"paths", {missing}}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Cannot open '" + missing + "': No such file or directory");
  EXPECT_TRUE(first->released()) << "the old player went before the new files were read";
  // The failed load leaves no player behind, so controls and status answer as they do before any
  // load.
  EXPECT_EQ(call("player_play").error(), "No player loaded");
  EXPECT_EQ(status().dump(), R"({"playing":false,"currentTime":0.0,"duration":0.0,"peaks":[]})");
}

TEST_F(PlayerCommands, StopDuringPlayback) {
  load({constant_wav(dir_ / "a.wav", 8192, 48000)});
  auto out = stream();
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(call("player_play").has_value());
  EXPECT_EQ(render_f32(*out, 4)[0], 0.25f);
  auto reply = call("player_stop");
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->is_null());
  // Checked without waiting: by the time stop has replied, the stream must already be released.
  EXPECT_TRUE(out->released());
  EXPECT_TRUE(out->render(4).empty()) << "no sound after stop";
  EXPECT_EQ(status().dump(), R"({"playing":false,"currentTime":0.0,"duration":0.0,"peaks":[]})");
  // Stopping again with nothing loaded is not an error and gives the same null reply.
  EXPECT_TRUE(call("player_stop")->is_null());
}

}  // namespace
