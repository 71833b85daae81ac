// The player on a real output device: a PulseAudio server of the test's own
// (private runtime folder and home) with a null sink as the default device.
// velmora-invoke plays through PortAudio and ALSA's default device into it,
// parec records the sink's monitor, sox measures the recording. On a busy
// machine the sound may reach the sink in pieces; the levels are read inside
// the longest piece.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "common/json.h"
#include "player_fixture.h"
#include "test_support/session.h"
#include "test_support/temp_dir.h"

namespace {

using namespace player_test;
using common::Json;
namespace fs = std::filesystem;

constexpr const char* kSink = "velmora_test";
constexpr std::size_t kRecordRate = 48000;
// Every wait of this test: only a hang reaches it, however busy the machine.
constexpr auto kPlayDeadline = std::chrono::seconds(60);

class PulseServer {
 public:
  explicit PulseServer(const test_support::TempDir& root) : run_(root / "run"), home_(root / "home") {
    fs::create_directories(run_);
    fs::create_directories(home_);
    ::chmod(run_.c_str(), 0700);
    env_ = {"XDG_RUNTIME_DIR=" + run_.string(), "HOME=" + home_.string(),
            "PULSE_SERVER=unix:" + (run_ / "pulse" / "native").string()};
    server_.emplace(
        std::vector<std::string>{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                                 "--load=module-native-protocol-unix",
                                 fmt::format("--load=module-null-sink rate={} sink_name={}", kRecordRate, kSink)},
        test_support::Session::Options{.env = env_, .stderr_to = root / "pulseaudio.log"});
  }
  ~PulseServer() {
    if (server_ && server_->started()) {
      server_->send_signal(SIGTERM);
      server_->finish(kPlayDeadline);
    }
  }

  // Waits until clients can reach the server, then makes the null sink the default device.
  bool ready() {
    if (!server_->started()) return false;
    const bool up = wait_until([&] { return pactl({"info"}).exit_code == 0; }, kPlayDeadline);
    return up && pactl({"set-default-sink", kSink}).exit_code == 0;
  }

  // Waits until a recording stream reads from the null sink's monitor: the
  // sound played before that point would be missing from the recording.
  bool recording() {
    return wait_until(
        [&] {
          auto r = pactl({"list", "short", "source-outputs"});
          return r.exit_code == 0 && r.out.find_first_not_of(" \t\n") != std::string::npos;
        },
        kPlayDeadline);
  }

  const std::vector<std::string>& env() const { return env_; }

 private:
  test_support::ProcessResult pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    return test_support::run(args, {.env = env_, .timeout_seconds = 60});
  }

  fs::path run_, home_;
  std::vector<std::string> env_;
  std::optional<test_support::Session> server_;
};

// What sox's "stats" says of `recording` from `from` seconds on, `length`
// seconds long, optionally through a filter (applied before the trim, so its
// start-up is cut away too).
struct Levels {
  double peak_db = 0, rms_db = 0;
};
Levels levels_of(const fs::path& recording, double from, double length, const std::vector<std::string>& filter = {}) {
  std::vector<std::string> argv{"sox", recording.string(), "-n"};
  argv.insert(argv.end(), filter.begin(), filter.end());
  for (std::string arg :
       {std::string("trim"), fmt::format("{:.3f}", from), fmt::format("{:.3f}", length), std::string("stats")})
    argv.push_back(std::move(arg));
  auto r = test_support::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Levels levels;
  std::smatch m;
  if (std::regex_search(r.err, m, std::regex(R"(Pk lev dB\s+(-?[\d.]+|-inf))"))) levels.peak_db = std::stod(m[1]);
  if (std::regex_search(r.err, m, std::regex(R"(RMS lev dB\s+(-?[\d.]+|-inf))"))) levels.rms_db = std::stod(m[1]);
  return levels;
}

// The player's reports of underflows in its log, for a failure's message.
std::string underflows_in(const fs::path& log) {
  std::ifstream in(log);
  std::string line, found;
  while (std::getline(in, line))
    if (line.find("underflow") != std::string::npos) found += line + "\n";
  return found.empty() ? "the player reported no underflow" : found;
}

// An unbroken stretch of sound in a recording, in seconds.
struct Stretch {
  double start = 0, length = 0;
};

// The stretches of `recording` between its gaps: runs of 1 ms or more of
// exact zeros, as the sink plays while it has nothing (a 1 kHz tone at 48 kHz
// never holds a zero that long). A machine too busy to feed the sink in time
// leaves such gaps, from a few milliseconds to the length of the server's
// buffer, and a gap's edges are clicks whose energy reaches every band.
std::vector<Stretch> stretches_of(const fs::path& recording, const fs::path& raw) {
  auto convert = test_support::run({"sox", recording.string(), "-t", "f32", "-c", "1", raw.string(), "remix", "1"});
  EXPECT_EQ(convert.exit_code, 0) << convert.err;
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> samples;
  for (float x; in.read(reinterpret_cast<char*>(&x), sizeof x);) samples.push_back(x);

  constexpr std::size_t kGap = kRecordRate / 1000;
  std::vector<Stretch> found;
  auto add = [&](std::size_t begin, std::size_t end) {
    found.push_back({double(begin) / kRecordRate, double(end - begin) / kRecordRate});
  };
  bool sounding = false;
  std::size_t begin = 0, zeros = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != 0.0f) {
      if (!sounding) begin = i;
      sounding = true;
      zeros = 0;
    } else if (sounding && ++zeros == kGap) {
      add(begin, i + 1 - kGap);
      sounding = false;
    }
  }
  if (sounding) add(begin, samples.size() - zeros);
  return found;
}

TEST(RealDevice, PlaysTheUnmutedTrackAtTheMasterVolume) {
  test_support::TempDir root;
  PulseServer pulse(root);
  ASSERT_TRUE(pulse.ready()) << "the test's PulseAudio server did not come up";

  const auto tone = root / "tone.wav", hum = root / "hum.wav", recording = root / "recording.wav";
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", tone.string(), "synth", "4", "sine", "1000", "vol", "0.99"});
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", hum.string(), "synth", "4", "sine", "300", "vol", "0.99"});

  test_support::Session recorder(
      {"parec", "-d", std::string(kSink) + ".monitor", "--file-format=wav", "--format=float32le",
       fmt::format("--rate={}", kRecordRate), "--channels=2", recording.string()},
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
  // The whole track, to its end: what a gap held back still reaches the sink.
  Json status;
  EXPECT_TRUE(wait_until(
      [&] {
        status = call("player_status")["ok"];
        return !status["playing"].get<bool>();
      },
      kPlayDeadline))
      << status.dump();
  EXPECT_GE(status["currentTime"].get<double>(), 3.9) << "the player stopped before the end: " << status.dump();
  EXPECT_EQ(call("player_stop"), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(app.finish(kPlayDeadline), 0);

  recorder.send_signal(SIGINT);
  EXPECT_EQ(recorder.finish(kPlayDeadline), 0);

  // The levels inside the longest unbroken stretch, 0.2 s in from either edge.
  const auto stretches = stretches_of(recording, root / "recording.f32");
  std::string lengths;
  for (const Stretch& s : stretches) lengths += fmt::format(" {:.3f}+{:.3f}", s.start, s.length);
  const auto longest = std::max_element(stretches.begin(), stretches.end(),
                                        [](const Stretch& a, const Stretch& b) { return a.length < b.length; });
  ASSERT_NE(longest, stretches.end()) << "nothing was recorded";
  ASSERT_GE(longest->length, 1.0) << "no unbroken second of sound; stretches (start+length, s):" << lengths << "\n"
                                  << underflows_in(root / "velmora-invoke.log");
  const double from = longest->start + 0.2, length = longest->length - 0.4;
  const Levels all = levels_of(recording, from, length);
  EXPECT_NEAR(all.peak_db, -6.02, 0.5) << "master 0.5 of a full-scale tone";
  EXPECT_NEAR(all.rms_db, -9.03, 0.5);
  const Levels tone_band = levels_of(recording, from, length, {"sinc", "-t", "100", "800-1200", "-t", "100"});
  EXPECT_NEAR(tone_band.rms_db, -9.03, 0.5);
  const Levels hum_band = levels_of(recording, from, length, {"sinc", "-t", "100", "150-450", "-t", "100"});
  EXPECT_LT(hum_band.rms_db, -60.0) << "the muted track is silent";
}

}  // namespace
