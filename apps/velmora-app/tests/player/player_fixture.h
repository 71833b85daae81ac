#pragma once
// Shared pieces of the player tests: tracks made in memory or by sox, a fake
// output device, a started player whose stream the test pulls by hand, and
// waiting on conditions with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "audio/multi_track_player.h"
#include "audio/track.h"
#include "common/log.h"
#include "platform/audio/fake_output.h"
#include "test_support/process.h"

// Output configurations in test failures, as the logs name them.
namespace platform::audio {
inline void PrintTo(const OutputConfig& config, std::ostream* os) {
  *os << config.channels << " channels, " << config.sample_rate << " Hz, " << to_string(config.sample_format);
}
}  // namespace platform::audio

namespace player_test {

namespace pa = platform::audio;
using velmora::app::audio::DecodedTrack;
using velmora::app::audio::MultiTrackPlayer;

// Only a hang reaches it, however busy the machine.
inline constexpr auto kDeadline = std::chrono::seconds(60);

// The logging library's default filter, made on the main thread before any
// test starts a thread, as the application's start-up does. (Under
// ThreadSanitizer the library is not instrumented, so a filter first made on a
// loader thread would look like a race to the other loaders.)
inline const bool kLoggingReady = common::log::enabled(common::log::Level::Info, "velmora_lib");

// A track whose sample of (frame, channel) is `value(frame, channel)`.
inline DecodedTrack make_track(std::uint32_t rate, std::uint16_t channels, std::size_t frames,
                               const std::function<float(std::size_t, std::size_t)>& value, std::uint16_t bits = 16) {
  DecodedTrack track{.samples = {}, .sample_rate = rate, .channels = channels, .bits_per_sample = bits};
  track.samples.resize(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels; ++c) track.samples[f * channels + c] = value(f, c);
  return track;
}

// Left `left`, right `right` (mono tracks: `left`) in every frame.
inline DecodedTrack constant_track(float left, float right, std::size_t frames = 48000, std::uint16_t channels = 2,
                                   std::uint32_t rate = 48000) {
  return make_track(rate, channels, frames, [=](std::size_t, std::size_t c) { return c == 0 ? left : right; });
}

// A device whose default and only range is `config`.
inline pa::FakeDevice device_with(pa::OutputConfig config) {
  return pa::FakeDevice{.default_config = config,
                        .ranges = std::vector<pa::OutputConfigRange>{
                            {config.channels, config.sample_rate, config.sample_rate, config.sample_format, {}}}};
}

inline std::shared_ptr<pa::FakeOutputHost> fake_host(pa::FakeDevice device = {}) {
  return std::make_shared<pa::FakeOutputHost>(std::move(device));
}

// Polls `done` until it holds; false when the deadline passes first.
template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout = kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A player on a fake device, with the stream its output thread built and started.
struct Started {
  std::shared_ptr<pa::FakeOutputHost> host;
  std::unique_ptr<MultiTrackPlayer> player;
  std::shared_ptr<pa::FakeStream> stream;
};

inline Started start(std::vector<DecodedTrack> tracks, pa::FakeDevice device = {}) {
  Started s;
  s.host = fake_host(std::move(device));
  auto player = MultiTrackPlayer::create(std::move(tracks), s.host);
  EXPECT_TRUE(player.has_value()) << (player ? "" : player.error().message);
  if (!player) return s;
  s.player = std::move(*player);
  s.stream = s.host->wait_for_stream(kDeadline);
  EXPECT_NE(s.stream, nullptr) << "the output thread started no stream";
  return s;
}

// `frames` frames of an F32 stream, as floats (NaN, and a failure, when the
// stream is not running).
inline std::vector<float> render_f32(pa::FakeStream& stream, std::size_t frames) {
  auto bytes = stream.render(frames);
  if (bytes.empty()) {
    ADD_FAILURE() << "the stream is not running";
    return std::vector<float>(frames * stream.config().channels, std::nanf(""));
  }
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Every log line of this test program, from the first call on (the process's
// pipeline writes its console lines into a temporary file).
inline std::string log_text() {
  static std::FILE* sink = [] {
    setenv("NO_COLOR", "1", 1);
    std::FILE* f = std::tmpfile();
    EXPECT_TRUE(common::log::install({.console = f, .file = false}).has_value());
    return f;
  }();
  std::fflush(sink);
  std::string out;
  std::rewind(sink);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) out.append(buf, n);
  std::fseek(sink, 0, SEEK_END);
  return out;
}

// Runs sox; fails the test when it does.
inline void sox(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"sox"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test_support::run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace player_test
