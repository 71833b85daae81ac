// The player on a real output device: a PulseAudio server of the test's own
// (private runtime folder and home) with a null sink as the default device.
// velmora-invoke plays through PortAudio and ALSA's default device into it,
// parec records the sink's monitor, sox measures the recording.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "common/json.h"
#include "player_fixture.h"
#include "test_support/session.h"
#include "test_support/temp_dir.h"

namespace {

using namespace player_test;
using common::Json;
namespace fs = std::filesystem;

constexpr const char* kSink = "velmora_test";

class PulseServer {
 public:
  explicit PulseServer(const test_support::TempDir& root) : run_(root / "run"), home_(root / "home") {
    fs::create_directories(run_);
    fs::create_directories(home_);
    ::chmod(run_.c_str(), 0700);
    env_ = {"XDG_RUNTIME_DIR=" + run_.string(), "HOME=" + home_.string(),
            "PULSE_SERVER=unix:" + (run_ / "pulse" / "native").string()};
    server_.emplace(std::vector<std::string>{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                                             "--load=module-native-protocol-unix",
                                             std::string("--load=module-null-sink rate=48000 sink_name=") + kSink},
                    test_support::Session::Options{.env = env_, .stderr_to = root / "pulseaudio.log"});
  }
  ~PulseServer() {
    if (server_ && server_->started()) {
      server_->send_signal(SIGTERM);
      server_->finish(kDeadline);
    }
  }

  // Waits until clients can reach the server, then makes the null sink the default device.
  bool ready() {
    if (!server_->started()) return false;
    const bool up = wait_until([&] { return pactl({"info"}).exit_code == 0; });
    return up && pactl({"set-default-sink", kSink}).exit_code == 0;
  }

  // Waits until a recording stream reads from the null sink's monitor: the
  // sound played before that point would be missing from the recording.
  bool recording() {
    return wait_until([&] {
      auto r = pactl({"list", "short", "source-outputs"});
      return r.exit_code == 0 && r.out.find_first_not_of(" \t\n") != std::string::npos;
    });
  }

  const std::vector<std::string>& env() const { return env_; }

 private:
  test_support::ProcessResult pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    return test_support::run(args, {.env = env_, .timeout_seconds = 10});
  }

  fs::path run_, home_;
  std::vector<std::string> env_;
  std::optional<test_support::Session> server_;
};

// sox's "stats" of the steady part of the recording: from half a second after
// the sound starts, one second long, optionally through a band-pass filter.
struct Levels {
  double peak_db = 0, rms_db = 0;
};
Levels steady_levels(const fs::path& recording, const std::vector<std::string>& filter = {}) {
  std::vector<std::string> argv{"sox", recording.string(), "-n", "silence", "1", "0.01", "1%"};
  argv.insert(argv.end(), filter.begin(), filter.end());  // before the trim: its start-up is cut away too
  for (const char* arg : {"trim", "0.5", "1.0", "stats"}) argv.push_back(arg);
  auto r = test_support::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Levels levels;
  std::smatch m;
  if (std::regex_search(r.err, m, std::regex(R"(Pk lev dB\s+(-?[\d.]+|-inf))"))) levels.peak_db = std::stod(m[1]);
  if (std::regex_search(r.err, m, std::regex(R"(RMS lev dB\s+(-?[\d.]+|-inf))"))) levels.rms_db = std::stod(m[1]);
  return levels;
}

TEST(RealDevice, PlaysTheUnmutedTrackAtTheMasterVolume) {
  test_support::TempDir root;
  PulseServer pulse(root);
  ASSERT_TRUE(pulse.ready()) << "the test's PulseAudio server did not come up";

  const auto tone = root / "tone.wav", hum = root / "hum.wav", recording = root / "recording.wav";
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", tone.string(), "synth", "4", "sine", "1000", "vol", "0.99"});
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", hum.string(), "synth", "4", "sine", "300", "vol", "0.99"});

  test_support::Session recorder({"parec", "-d", std::string(kSink) + ".monitor", "--file-format=wav",
                                  "--format=float32le", "--rate=48000", "--channels=2", recording.string()},
                                 {.env = pulse.env(), .stderr_to = root / "parec.log"});
  ASSERT_TRUE(recorder.started());
  ASSERT_TRUE(pulse.recording()) << "parec never connected to the sink's monitor";

  std::vector<std::string> env = pulse.env();
  env.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env.push_back("XDG_STATE_HOME=" + (root / "state").string());
  test_support::Session app({(test_support::binary_dir() / "bin" / "velmora-invoke").string()},
                            {.env = env, .stderr_to = root / "velmora-invoke.log"});
  ASSERT_TRUE(app.started());
  auto call = [&](const std::string& cmd, Json args = Json::object()) {
    EXPECT_TRUE(app.write_line(Json{{"cmd", cmd}, {"args", std::move(args)}}.dump()));
    auto line = app.read_line(std::chrono::seconds(30));
    EXPECT_TRUE(line.has_value()) << cmd;
    return line ? Json::parse(*line) : Json();
  };

  Json loaded = call("player_load_tracks", {{"paths", {tone.string(), hum.string()}}});
  ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
  EXPECT_EQ(call("player_set_mute", {{"index", 1}, {"muted", true}}), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("player_set_master_volume", {{"volume", 0.5}}), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("player_play"), Json::parse(R"({"ok":null})"));
  Json status;
  EXPECT_TRUE(wait_until(
      [&] {
        status = call("player_status")["ok"];
        return status["currentTime"].get<double>() > 2.5;
      },
      std::chrono::seconds(20)))
      << status.dump();
  EXPECT_EQ(call("player_stop"), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(app.finish(kDeadline), 0);

  recorder.send_signal(SIGINT);
  EXPECT_EQ(recorder.finish(kDeadline), 0);

  const Levels all = steady_levels(recording);
  EXPECT_NEAR(all.peak_db, -6.02, 0.5) << "master 0.5 of a full-scale tone";
  EXPECT_NEAR(all.rms_db, -9.03, 0.5);
  const Levels tone_band = steady_levels(recording, {"sinc", "-t", "100", "800-1200", "-t", "100"});
  EXPECT_NEAR(tone_band.rms_db, -9.03, 0.5);
  const Levels hum_band = steady_levels(recording, {"sinc", "-t", "100", "150-450", "-t", "100"});
  EXPECT_LT(hum_band.rms_db, -60.0) << "the muted track is silent";
}

}  // namespace
