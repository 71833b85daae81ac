// The player through the headless program on the null output device: load,
// play, the position moving on, pause, stop; and without any output device.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json.h"
#include "player_fixture.h"
#include "test_support/session.h"
#include "test_support/temp_dir.h"

namespace {

using namespace player_test;
using common::Json;

// Drives velmora-invoke as a child process, one JSON line per request and one per reply. Each call
// waits for its reply before the next request goes out, so commands run in order and replies need
// no ids to be matched. A test first creates its temporary home, which must outlive the process,
// and has sox write the tracks there. It then loads, plays and stops through the same session, and
// ends with finish, which must give 0.
class Invoke {
 public:
  // HOME and the XDG directories all point into the test's own directory, so runs share no state.
  // The log goes to a file there because the second test reads it.
  explicit Invoke(const test_support::TempDir& home, const std::string& output = "null")
      : session_({(test_support::binary_dir() / "bin" / "velmora-invoke").string()},
                 {.env = {"HOME=" + (home / "home").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                          "XDG_STATE_HOME=" + (home / "state").string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                          "VELMORA_AUDIO_OUTPUT=" + output},
                  .stderr_to = home / "stderr.log"}) {}

  // Sends one request and returns its reply line ({"ok": ...} or {"err": ...}).
  Json call(const std::string& cmd, Json args = Json::object()) {
    EXPECT_TRUE(session_.write_line(Json{{"cmd", cmd}, {"args", std::move(args)}}.dump()));
    auto line = session_.read_line(kDeadline);
    EXPECT_TRUE(line.has_value()) << cmd << ": no reply";
    // A missing reply is recorded as a failure and becomes a null Json, so the empty optional is
    // never dereferenced.
    return line ? Json::parse(*line) : Json();
  }

  int finish() { return session_.finish(kDeadline); }
  bool started() const { return session_.started(); }

 private:
  test_support::Session session_;
};

TEST(InvokePlayer, PlaysOnTheNullDevice) {
  test_support::TempDir home;
  const auto a = home / "vocals.wav", b = home / "drums.wav";
  // The tracks differ in length, channels and bit depth, so the reply shows how they combine: 5 s
  // and 4 s give 5.0, 16 and 24 bits give 24.
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", a.string(), "synth", "5", "sine", "440", "vol", "0.5"});
  sox({"-n", "-r", "44100", "-c", "1", "-b", "24", b.string(), "synth", "4", "sine", "220", "vol", "0.5"});
  Invoke app(home);
  ASSERT_TRUE(app.started());

  Json loaded = app.call("player_load_tracks", {{"paths", {a.string(), b.string()}}});
  ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
  EXPECT_EQ(loaded["ok"]["trackCount"], 2);
  EXPECT_EQ(loaded["ok"]["sampleRate"], 44100);
  EXPECT_EQ(loaded["ok"]["bitsPerSample"], 24);
  EXPECT_EQ(loaded["ok"]["durationSecs"].get<double>(), 5.0);  // 5 s at the null device's 48 kHz
  EXPECT_EQ(loaded["ok"]["trackChannels"], Json::parse("[2,1]"));

  EXPECT_EQ(app.call("player_play"), Json::parse(R"({"ok":null})"));
  Json status;
  // Each poll is a full request, and status keeps the last reply for the checks below.
  ASSERT_TRUE(wait_until([&] {
    status = app.call("player_status")["ok"];
    return status["currentTime"].get<double>() > 0.3;
  })) << status.dump();
  EXPECT_TRUE(status["playing"].get<bool>());
  EXPECT_EQ(status["duration"].get<double>(), 5.0);
  EXPECT_GT(status["peaks"][0][0].get<double>(), 0.3);
  // Track 1 is mono, so a level on its second side shows that it feeds both meters.
  EXPECT_GT(status["peaks"][1][1].get<double>(), 0.3);

  EXPECT_EQ(app.call("player_pause"), Json::parse(R"({"ok":null})"));
  // Read only after the pause is acknowledged; an earlier reading could still be overtaken by
  // playback.
  const double paused_at = app.call("player_status")["ok"]["currentTime"].get<double>();
  // The device keeps pulling while paused: the meters fall to 0, the position stays.
  ASSERT_TRUE(wait_until([&] {
    status = app.call("player_status")["ok"];
    // Exact zeros can be expected because paused meters shrink each period and drop to 0 below a
    // floor.
    return status["peaks"] == Json::parse("[[0.0,0.0],[0.0,0.0]]");
  })) << status.dump();
  EXPECT_FALSE(status["playing"].get<bool>());
  EXPECT_EQ(status["currentTime"].get<double>(), paused_at);

  EXPECT_EQ(app.call("player_stop"), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(app.call("player_status"),
            Json::parse(R"({"ok":{"playing":false,"currentTime":0.0,"duration":0.0,"peaks":[]}})"));
  EXPECT_EQ(app.call("player_play"), Json::parse(R"({"err":"No player loaded"})"));
  EXPECT_EQ(app.finish(), 0);
}

// A machine without sound: the load fails with the reason the interface
// shows, the log says so, and nothing is left loaded.
TEST(InvokePlayer, WithoutAnOutputDeviceTheLoadSaysWhy) {
  test_support::TempDir home;
  const auto a = home / "vocals.wav";
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", a.string(), "synth", "1", "sine", "440"});
  Invoke app(home, "none");
  ASSERT_TRUE(app.started());

  EXPECT_EQ(app.call("player_load_tracks", {{"paths", {a.string()}}}),
            Json::parse(R"({"err":"No audio output device found"})"));
  EXPECT_EQ(app.call("player_play"), Json::parse(R"({"err":"No player loaded"})"));
  EXPECT_EQ(app.finish(), 0);

  // Read after finish, once the program has ended and written its log.
  std::ifstream log(home / "stderr.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Player load failed, playback unavailable"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("No audio output device found"), std::string::npos) << text.str();
}

}  // namespace
