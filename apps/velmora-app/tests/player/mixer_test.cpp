// The mixer as the device sees it: a player on a fake output device whose
// periods the test pulls by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <sstream>

#include "audio/mixer.h"
#include "audio/sample_convert.h"
#include "audio/track_loader.h"
#include "player_fixture.h"
#include "test_support/temp_dir.h"

// Counts the allocations made on a thread while it says so.
namespace {
thread_local bool t_counting = false;
std::atomic<std::size_t> g_allocations{0};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (t_counting) g_allocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace player_test;
using velmora::app::audio::limit;
using velmora::app::audio::Mixer;
using velmora::app::audio::to_device_sample;

TEST(Mixer, SoloMuteAndVolumesDecideWhatSounds) {
  // Three stereo tracks with distinct levels; right carries minus left.
  const float level[3] = {0.1f, 0.2f, 0.4f};
  struct Row {
    const char* name;
    bool muted[3];
    bool soloed[3];
    float volume[3];
    float master;
    float expected_left;  // before the master gain
    float meters[3];      // each track's |gain × level| after one period
  };
  const Row rows[] = {
      {"all play", {}, {}, {1, 1, 1}, 1.0f, 0.7f, {0.1f, 0.2f, 0.4f}},
      {"one muted", {false, true, false}, {}, {1, 1, 1}, 1.0f, 0.5f, {0.1f, 0.0f, 0.4f}},
      {"solo at 0.8 beats a mute",
       {false, true, false},
       {true, false, false},
       {0.8f, 1, 1},
       1.0f,
       0.08f,
       {0.08f, 0.0f, 0.0f}},
      {"muting the soloed track keeps it",
       {true, false, false},
       {true, false, false},
       {1, 1, 1},
       1.0f,
       0.1f,
       {0.1f, 0.0f, 0.0f}},
      {"two soloed", {}, {true, false, true}, {1, 1, 1}, 1.0f, 0.5f, {0.1f, 0.0f, 0.4f}},
      {"volume 0 adds nothing", {}, {}, {1, 1, 0}, 1.0f, 0.3f, {0.1f, 0.2f, 0.0f}},
      {"boosted to 2.0", {}, {}, {1, 2, 1}, 1.0f, 0.9f, {0.1f, 0.4f, 0.4f}},
      {"master 0.5", {}, {}, {1, 1, 1}, 0.5f, 0.7f, {0.1f, 0.2f, 0.4f}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<DecodedTrack> tracks;
    for (float l : level) tracks.push_back(constant_track(l, -l));
    auto s = start(std::move(tracks));
    ASSERT_NE(s.stream, nullptr);
    for (std::size_t k = 0; k < 3; ++k) {
      s.player->set_muted(k, row.muted[k]);
      s.player->set_soloed(k, row.soloed[k]);
      s.player->set_volume(k, row.volume[k]);
    }
    s.player->set_master_volume(row.master);
    s.player->set_playing(true);
    auto out = render_f32(*s.stream, 64);
    ASSERT_EQ(out.size(), 128u);
    for (std::size_t f = 0; f < 64; ++f) {
      ASSERT_NEAR(out[2 * f], row.master * row.expected_left, 1e-6f) << "frame " << f;
      ASSERT_NEAR(out[2 * f + 1], -row.master * row.expected_left, 1e-6f) << "frame " << f;
    }
    const auto status = s.player->status();
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(status.peaks[k].first, row.meters[k], 1e-6f) << "track " << k;
      EXPECT_NEAR(status.peaks[k].second, row.meters[k], 1e-6f) << "track " << k;
    }
    EXPECT_EQ(s.player->position(), 64u);
  }
}

TEST(Mixer, AtRatioOneEachFrameIsTheSumOfTheTracksFramesTimesTheirGains) {
  auto a = make_track(48000, 2, 4000, [](std::size_t f, std::size_t c) {
    return 0.3f * std::sin(0.01f * static_cast<float>(f) + static_cast<float>(c));
  });
  auto b = make_track(48000, 1, 2635, [](std::size_t f, std::size_t) { return 0.001f * static_cast<float>(f % 400); });
  const auto a_samples = a.samples, b_samples = b.samples;
  auto s = start({std::move(a), std::move(b)});
  ASSERT_NE(s.stream, nullptr);
  s.player->set_volume(0, 0.5f);
  s.player->set_volume(1, 1.5f);
  s.player->seek(0.0546875);  // 2625 frames, exactly
  s.player->set_playing(true);
  auto out = render_f32(*s.stream, 20);
  for (std::size_t f = 0; f < 20; ++f) {
    const std::size_t p = 2625 + f;
    const float mono = p < 2635 ? 1.5f * b_samples[p] : 0.0f;  // the mono track feeds both sides, then ends
    EXPECT_EQ(out[2 * f], 0.0f + 0.5f * a_samples[2 * p] + mono) << "frame " << f;
    EXPECT_EQ(out[2 * f + 1], 0.0f + 0.5f * a_samples[2 * p + 1] + mono) << "frame " << f;
  }
}

// What Debian's numpy measures in a float32 recording: the dominant
// frequency (FFT peak, parabolic interpolation) and the last frame louder than -60 dB.
struct Measured {
  double frequency = 0;
  long last_loud_frame = -1;
};
Measured measure(const std::vector<float>& mono, const test_support::TempDir& dir, int rate) {
  const auto raw = dir / "out.f32";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(mono.data()), mono.size() * sizeof(float));
  const std::string script =
      "import sys, numpy as np\n"
      "x = np.fromfile(sys.argv[1], dtype=np.float32); r = int(sys.argv[2])\n"
      "loud = np.nonzero(np.abs(x) > 1e-3)[0]\n"
      "seg = x[:loud[-1] + 1] * np.hanning(loud[-1] + 1)\n"
      "m = np.abs(np.fft.rfft(seg, 8 * len(seg))); k = int(np.argmax(m))\n"
      "a, b, c = np.log(m[k - 1:k + 2]); d = 0.5 * (a - c) / (a - 2 * b + c)\n"
      "print((k + d) * r / (8 * len(seg)), loud[-1])\n";
  auto r = test_support::run({"/usr/bin/python3", "-c", script, raw.string(), std::to_string(rate)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Measured m;
  std::istringstream(r.out) >> m.frequency >> m.last_loud_frame;
  return m;
}

TEST(Mixer, TracksAtTheirOwnRatesPlayAtPitchAndEndTogether) {
  test_support::TempDir dir;
  // One second of 1 kHz at 44.1 kHz and at 48 kHz, made by sox, loaded as the player loads them.
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "a.wav").string(), "synth", "1", "sine", "1000", "vol",
       "0.5"});
  sox({"-n", "-r", "48000", "-c", "2", "-b", "16", (dir / "b.wav").string(), "synth", "1", "sine", "1000", "vol",
       "0.5"});
  auto a = velmora::app::audio::load_track((dir / "a.wav").string());
  auto b = velmora::app::audio::load_track((dir / "b.wav").string());
  ASSERT_TRUE(a && b);
  auto s = start({std::move(*a), std::move(*b)}, device_with({2, 48000, pa::SampleFormat::F32, {}}));
  ASSERT_NE(s.stream, nullptr);
  EXPECT_EQ(s.player->total_frames(), 48000u);
  EXPECT_EQ(s.player->source_rate(), 44100u);

  for (std::size_t solo : {0u, 1u}) {
    SCOPED_TRACE(solo == 0 ? "44.1 kHz track" : "48 kHz track");
    s.player->set_soloed(solo, true);
    s.player->set_soloed(1 - solo, false);
    s.player->seek(0);
    s.player->set_playing(true);
    std::vector<float> left;
    for (int period = 0; period < 100; ++period) {  // 51200 frames: past the end
      auto out = render_f32(*s.stream, 512);
      for (std::size_t f = 0; f < out.size() / 2; ++f) left.push_back(out[2 * f]);
    }
    EXPECT_FALSE(s.player->playing());
    const Measured m = measure(left, dir, 48000);
    EXPECT_NEAR(m.frequency, 1000.0, 0.5);
    EXPECT_GE(m.last_loud_frame, 47990);
    EXPECT_LT(m.last_loud_frame, 48000);
  }
}

TEST(Mixer, MetersRiseWithTheMixAndFallBackWhenItStops) {
  struct Row {
    const char* name;
    bool playing;  // after the paused period
    float volume;  // set while paused
    float expected;
  };
  // After one playing period of a 0.5 track the meters read 0.5; one paused
  // period takes them to 0.46. The volume changes while paused, so a playing
  // period after it starts at the new volume (no ramp from the old one).
  const Row rows[] = {
      {"paused: 0.92 of the last value", false, 1.0f, 0.5f * 0.92f},
      {"playing, silent track: 0.85 of the last value", true, 0.0f, 0.5f * 0.92f * 0.85f},
      {"playing, quieter input: the decayed value wins", true, 0.6f, 0.5f * 0.92f * 0.85f},
      {"playing, louder input", true, 1.8f, 0.9f},
      {"playing, beyond full scale: 1.0", true, 2.0f, 1.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = start({constant_track(0.5f, 0.5f)});
    ASSERT_NE(s.stream, nullptr);
    s.player->set_playing(true);
    render_f32(*s.stream, 32);
    ASSERT_FLOAT_EQ(s.player->status().peaks[0].first, 0.5f);
    s.player->set_playing(false);
    s.player->set_volume(0, row.volume);
    EXPECT_EQ(render_f32(*s.stream, 32), std::vector<float>(64, 0.0f)) << "paused periods are silent";
    if (row.playing) {
      s.player->set_playing(true);
      render_f32(*s.stream, 32);
    }
    const auto peaks = s.player->status().peaks[0];
    EXPECT_FLOAT_EQ(peaks.first, row.expected);
    EXPECT_FLOAT_EQ(peaks.second, row.expected);
  }
}

TEST(Mixer, PausedMetersBelowTheFloorDropToZero) {
  // A meter at 0.001, paused: 0.00092 is below the floor.
  auto s = start({constant_track(0.001f, 0.001f)});
  ASSERT_NE(s.stream, nullptr);
  s.player->set_playing(true);
  render_f32(*s.stream, 8);
  s.player->set_playing(false);
  render_f32(*s.stream, 8);
  EXPECT_EQ(s.player->status().peaks[0], std::make_pair(0.0f, 0.0f));
}

TEST(Mixer, TheEndStopsPlayingMidPeriod) {
  // 375 frames are 2^-7 s at 48 kHz: the seek lands exactly three frames before the end.
  auto s = start({constant_track(0.25f, 0.25f, 378)});
  ASSERT_NE(s.stream, nullptr);
  s.player->seek(0.0078125);
  s.player->set_playing(true);
  auto out = render_f32(*s.stream, 512);
  for (std::size_t f = 0; f < 512; ++f) ASSERT_EQ(out[2 * f], f < 3 ? 0.25f : 0.0f) << "frame " << f;
  EXPECT_FALSE(s.player->playing());
  EXPECT_EQ(s.player->position(), 378u);
  // Playing again at the end stays silent until a seek moves back.
  s.player->set_playing(true);
  out = render_f32(*s.stream, 16);
  EXPECT_EQ(out, std::vector<float>(32, 0.0f));
  EXPECT_FALSE(s.player->playing());
  EXPECT_EQ(s.player->position(), 378u);
}

TEST(Mixer, UnequalTracksEachEndAtTheirOwnLength) {
  auto s = start({constant_track(0.25f, 0.25f, 100), constant_track(0.5f, 0.5f, 300)});
  ASSERT_NE(s.stream, nullptr);
  EXPECT_EQ(s.player->total_frames(), 300u);
  s.player->set_playing(true);
  auto out = render_f32(*s.stream, 400);
  for (std::size_t f = 0; f < 400; ++f) {
    const float expected = (f < 100 ? 0.25f : 0.0f) + (f < 300 ? 0.5f : 0.0f);
    ASSERT_EQ(out[2 * f], expected) << "frame " << f;
  }
}

TEST(Mixer, OutputChannelLayouts) {
  struct Row {
    const char* name;
    std::uint16_t track_channels;
    std::uint16_t device_channels;
    std::vector<float> frame;  // the expected first output frame
  };
  const Row rows[] = {
      {"mono track on stereo: both sides", 1, 2, {0.3f, 0.3f}},
      {"stereo track on mono: left only", 2, 1, {0.3f}},
      {"stereo on four channels: the rest silent", 2, 4, {0.3f, -0.2f, 0.0f, 0.0f}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = start({constant_track(0.3f, -0.2f, 100, row.track_channels)},
                   device_with({row.device_channels, 48000, pa::SampleFormat::F32, {}}));
    ASSERT_NE(s.stream, nullptr);
    s.player->set_playing(true);
    auto out = render_f32(*s.stream, 4);
    ASSERT_EQ(out.size(), 4u * row.device_channels);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + row.device_channels), row.frame);
    const auto peaks = s.player->status().peaks[0];
    EXPECT_FLOAT_EQ(peaks.first, 0.3f);
    EXPECT_FLOAT_EQ(peaks.second, row.track_channels == 1 ? 0.3f : 0.2f);
  }
}

TEST(Mixer, AnyPeriodSizeGivesTheSameContinuousOutput) {
  // A ramp read at ratio 1 comes out sample for sample, whatever the device's
  // period; periods longer than the mixer takes at once are rendered in slices.
  constexpr std::size_t kFrames = 20000;
  auto ramp = make_track(48000, 2, kFrames,
                         [](std::size_t f, std::size_t c) { return static_cast<float>(f) / kFrames - 0.5f * c; });
  const auto expected = ramp.samples;
  for (std::size_t period : {1u, 63u, 512u, 4096u, 10000u}) {
    SCOPED_TRACE(period);
    auto s = start({ramp});
    ASSERT_NE(s.stream, nullptr);
    s.player->set_playing(true);
    std::vector<float> got;
    while (got.size() < expected.size()) {
      auto out = render_f32(*s.stream, period);
      got.insert(got.end(), out.begin(), out.end());
    }
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
  }
}

// Pulls whole periods of `period` frames from a stereo F32 stream until
// `left` holds at least `frames` frames; appends each side.
void pull(pa::FakeStream& stream, std::size_t frames, std::size_t period, std::vector<float>& left,
          std::vector<float>& right) {
  while (left.size() < frames) {
    const auto out = render_f32(stream, period);
    for (std::size_t f = 0; f < period; ++f) {
      left.push_back(out[2 * f]);
      right.push_back(out[2 * f + 1]);
    }
  }
}

// The largest difference between neighbouring samples of `x`.
float largest_step(const std::vector<float>& x) {
  float step = 0.0f;
  for (std::size_t i = 1; i < x.size(); ++i) step = std::max(step, std::fabs(x[i] - x[i - 1]));
  return step;
}

TEST(Mixer, GainChangesRampInAStraightLineOverFiveMilliseconds) {
  // Track 0 is 0.5 and track 1 is 0.25 in every frame (right: minus left), at
  // 48 kHz. Each row sets the controls before play, plays kBefore frames in
  // periods of `period` and changes a control. Live changes move the output
  // in a straight line from `before` to `after` over `ramp` frames, one step
  // of (after - before) / ramp per frame, and then hold `after` exactly; a
  // change made while paused sounds at once when play resumes.
  using Controls = std::function<void(MultiTrackPlayer&)>;
  struct Row {
    const char* name;
    Controls setup;   // before play
    Controls change;  // after kBefore frames
    bool while_paused;
    std::size_t period;
    float before, after;  // left, from frame 0 up to the change, and once settled
    std::size_t ramp;     // frames until `after` holds (240: 5 ms at 48 kHz)
  };
  const Controls none = [](MultiTrackPlayer&) {};
  const Row rows[] = {
      {"volume down", none, [](MultiTrackPlayer& p) { p.set_volume(0, 0.5f); }, false, 64, 0.75f, 0.5f, 240},
      {"volume up to 2.0, periods of one frame", none, [](MultiTrackPlayer& p) { p.set_volume(1, 2.0f); }, false, 1,
       0.75f, 1.0f, 240},
      {"mute", none, [](MultiTrackPlayer& p) { p.set_muted(0, true); }, false, 63, 0.75f, 0.25f, 240},
      {"muted at start: silent from frame 0, then unmuted", [](MultiTrackPlayer& p) { p.set_muted(0, true); },
       [](MultiTrackPlayer& p) { p.set_muted(0, false); }, false, 512, 0.25f, 0.75f, 240},
      {"everything muted at start, then unmuted",
       [](MultiTrackPlayer& p) {
         p.set_muted(0, true);
         p.set_muted(1, true);
       },
       [](MultiTrackPlayer& p) {
         p.set_muted(0, false);
         p.set_muted(1, false);
       },
       false, 100, 0.0f, 0.75f, 240},
      {"solo", none, [](MultiTrackPlayer& p) { p.set_soloed(1, true); }, false, 4096, 0.75f, 0.25f, 240},
      {"the solo moves to the other track in a long period", [](MultiTrackPlayer& p) { p.set_soloed(0, true); },
       [](MultiTrackPlayer& p) {
         p.set_soloed(0, false);
         p.set_soloed(1, true);
       },
       false, 10000, 0.5f, 0.25f, 240},
      {"solo ends", [](MultiTrackPlayer& p) { p.set_soloed(0, true); },
       [](MultiTrackPlayer& p) { p.set_soloed(0, false); }, false, 63, 0.5f, 0.75f, 240},
      {"master down", none, [](MultiTrackPlayer& p) { p.set_master_volume(0.5f); }, false, 100, 0.75f, 0.375f, 240},
      {"master to 0", [](MultiTrackPlayer& p) { p.set_master_volume(0.5f); },
       [](MultiTrackPlayer& p) { p.set_master_volume(0.0f); }, false, 512, 0.375f, 0.0f, 240},
      {"muted while paused: resumes without the track", none, [](MultiTrackPlayer& p) { p.set_muted(0, true); }, true,
       64, 0.75f, 0.25f, 0},
      {"master changed while paused", none, [](MultiTrackPlayer& p) { p.set_master_volume(0.5f); }, true, 63, 0.75f,
       0.375f, 0},
  };
  constexpr std::size_t kBefore = 480, kAfter = 720;
  ASSERT_EQ(velmora::app::audio::gain_ramp_frames(48000), 240u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = start({constant_track(0.5f, -0.5f), constant_track(0.25f, -0.25f)});
    ASSERT_NE(s.stream, nullptr);
    row.setup(*s.player);
    s.player->set_playing(true);
    std::vector<float> left, right;
    pull(*s.stream, kBefore, row.period, left, right);
    const std::size_t at = left.size();
    if (row.while_paused) {
      s.player->set_playing(false);
      EXPECT_EQ(render_f32(*s.stream, row.period), std::vector<float>(2 * row.period, 0.0f));
    }
    row.change(*s.player);
    s.player->set_playing(true);
    pull(*s.stream, at + kAfter, row.period, left, right);

    for (std::size_t f = 0; f < left.size(); ++f) {
      ASSERT_EQ(right[f], -left[f]) << "frame " << f;
      if (f < at) {
        ASSERT_EQ(left[f], row.before) << "frame " << f;
      } else if (const std::size_t i = f - at; i + 1 < row.ramp) {
        const float line =
            row.before + (row.after - row.before) * static_cast<float>(i + 1) / static_cast<float>(row.ramp);
        ASSERT_NEAR(left[f], line, 1e-6f) << "frame " << f;
      } else {
        ASSERT_EQ(left[f], row.after) << "frame " << f;
      }
    }
    if (row.ramp > 0) {
      EXPECT_LE(largest_step(left), std::fabs(row.after - row.before) / static_cast<float>(row.ramp) + 1e-6f);
      EXPECT_NE(left[at + row.ramp - 2], row.after) << "the ramp takes all its frames";
    }
  }
}

TEST(Mixer, AChangeDuringARampStartsFromTheGainReached) {
  // Volume 1.0 to 0.0, and after half of that ramp (gain 0.5) on to 2.0.
  auto s = start({constant_track(0.5f, -0.5f)});
  ASSERT_NE(s.stream, nullptr);
  s.player->set_playing(true);
  std::vector<float> left, right;
  pull(*s.stream, 64, 8, left, right);
  s.player->set_volume(0, 0.0f);
  pull(*s.stream, 64 + 120, 8, left, right);
  s.player->set_volume(0, 2.0f);
  pull(*s.stream, 64 + 120 + 480, 8, left, right);
  for (std::size_t f = 0; f < left.size(); ++f) {
    float expected = 0.5f;
    if (f >= 184 + 239) {
      expected = 1.0f;
    } else if (f >= 184) {
      expected = 0.5f * (0.5f + 1.5f * static_cast<float>(f - 184 + 1) / 240.0f);
    } else if (f >= 64) {
      expected = 0.5f * (1.0f - static_cast<float>(f - 64 + 1) / 240.0f);
    }
    ASSERT_NEAR(left[f], expected, 1e-6f) << "frame " << f;
  }
  EXPECT_EQ(left.back(), 1.0f);
  EXPECT_LE(largest_step(left), 0.5f * 1.5f / 240.0f + 1e-6f);
}

TEST(Mixer, ControlsChangedWhileTheDeviceRendersNeverJump) {
  // A control thread changes volumes, mutes, solos and the master volume at
  // random, without pause, while this thread renders periods of 1, 63, 512
  // and 4096 frames in turn, until the controls have changed between two
  // periods 200 times. Every gain moves at most its whole range per ramp: a
  // track's volume 2.0 and the master 1.0 in 240 frames, so with tracks of
  // 0.5 and 0.25 the left side moves at most (1.5 + 1.5) / 240 per frame.
  auto s = start({constant_track(0.5f, -0.5f, 480000), constant_track(0.25f, -0.25f, 480000)});
  ASSERT_NE(s.stream, nullptr);
  MultiTrackPlayer& player = *s.player;
  player.set_playing(true);
  std::atomic<std::size_t> changes{0};
  std::atomic<bool> done{false};
  std::thread controls([&] {
    const float volumes[] = {0.0f, 0.5f, 1.0f, 2.0f};
    std::mt19937 random(7);
    while (!done) {
      const std::size_t k = random() % 2;
      switch (random() % 4) {
        case 0:
          player.set_volume(k, volumes[random() % 4]);
          break;
        case 1:
          player.set_muted(k, random() % 2 == 0);
          break;
        case 2:
          player.set_soloed(k, random() % 3 == 0);
          break;
        default:
          player.set_master_volume(volumes[random() % 3]);
      }
      changes.fetch_add(1);
    }
  });
  const std::size_t periods[] = {1, 63, 512, 4096};
  const auto deadline = std::chrono::steady_clock::now() + 3 * kDeadline;
  float previous = render_f32(*s.stream, 1)[0], step = 0.0f, lowest = previous, highest = previous;
  std::size_t interleaved = 0, seen = changes.load();
  for (std::size_t n = 0; interleaved < 200 && std::chrono::steady_clock::now() < deadline; ++n) {
    if (player.position() > 400000) player.seek(0);  // the tracks are constant: no step
    const std::size_t period = periods[n % 4];
    const auto out = render_f32(*s.stream, period);
    for (std::size_t f = 0; f < period; ++f) {
      step = std::max(step, std::fabs(out[2 * f] - previous));
      previous = out[2 * f];
      lowest = std::min(lowest, previous);
      highest = std::max(highest, previous);
    }
    if (const std::size_t now = changes.load(); now != seen) {
      seen = now;
      ++interleaved;
    }
  }
  done = true;
  controls.join();
  EXPECT_EQ(interleaved, 200u) << "the deadline passed first";
  EXPECT_LE(step, 3.0f / 240.0f + 1e-5f);
  EXPECT_GT(highest - lowest, 0.5f) << "the controls reached the mix";
  EXPECT_TRUE(player.playing());

  // Settled, the level is exactly the one the controls ask for.
  for (std::size_t k = 0; k < 2; ++k) {
    player.set_muted(k, false);
    player.set_soloed(k, false);
  }
  player.set_volume(0, 1.0f);
  player.set_volume(1, 0.5f);
  player.set_master_volume(0.5f);
  render_f32(*s.stream, 240);
  EXPECT_EQ(render_f32(*s.stream, 2), (std::vector<float>{0.3125f, -0.3125f, 0.3125f, -0.3125f}));
}

TEST(Mixer, TheLimitIsMonotonicAndKeepsFullScale) {
  float previous = -2.0f;
  for (int i = -3000; i <= 3000; ++i) {
    const float x = static_cast<float>(i) / 1000.0f;
    const float y = limit(x);
    ASSERT_GE(y, previous) << "at " << x;
    ASSERT_LE(std::fabs(y), 1.0f) << "at " << x;
    if (std::fabs(x) <= 1.0f) {
      ASSERT_EQ(y, x);
    }
    previous = y;
  }
  EXPECT_EQ(limit(1.0000001f), 1.0f);
  EXPECT_EQ(limit(-1.0000001f), -1.0f);
  EXPECT_EQ(limit(std::nanf("")), 0.0f);

  // Through the stream: 0.6 + 0.6 at master 1.0 stays at full scale.
  auto s = start({constant_track(0.6f, -0.6f), constant_track(0.6f, -0.6f)});
  ASSERT_NE(s.stream, nullptr);
  s.player->set_playing(true);
  auto out = render_f32(*s.stream, 2);
  EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f, 1.0f, -1.0f}));
}

TEST(Mixer, DeviceFormatsTruncateAndSaturate) {
  struct Row {
    float x;
    std::int16_t i16;
    std::int32_t i32;
  };
  const Row rows[] = {
      {1.0f, 32767, 2147483647},        {-1.0f, -32767, -2147483647 - 1},
      {0.99999f, 32766, 2147462144},    {1.5f, 32767, 2147483647},
      {-1.5f, -32768, -2147483647 - 1}, {0.5f, 16383, 1073741824},
      {-0.5f, -16383, -1073741824},     {0.0f, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.x);
    EXPECT_EQ(to_device_sample<float>(row.x), row.x);
    EXPECT_EQ(to_device_sample<std::int16_t>(row.x), row.i16);
    EXPECT_EQ(to_device_sample<std::int32_t>(row.x), row.i32);
  }
  EXPECT_EQ(to_device_sample<std::int16_t>(std::nanf("")), 0);

  // Each format through a stream of that format.
  struct Stream {
    pa::SampleFormat format;
    std::vector<std::int64_t> frame;  // 0.5 and -1.0
  };
  const Stream streams[] = {{pa::SampleFormat::I16, {16383, -32767}},
                            {pa::SampleFormat::I32, {1073741824, -2147483648LL}}};
  for (const Stream& st : streams) {
    SCOPED_TRACE(pa::to_string(st.format));
    auto s = start({constant_track(0.5f, -1.0f)}, device_with({2, 48000, st.format, {}}));
    ASSERT_NE(s.stream, nullptr);
    s.player->set_playing(true);
    auto bytes = s.stream->render(3);
    std::vector<std::int64_t> got;
    if (st.format == pa::SampleFormat::I16) {
      ASSERT_EQ(bytes.size(), 3u * 2 * 2);
      for (std::size_t i = 0; i < 2; ++i) got.push_back(reinterpret_cast<const std::int16_t*>(bytes.data())[i]);
    } else {
      ASSERT_EQ(bytes.size(), 3u * 2 * 4);
      for (std::size_t i = 0; i < 2; ++i) got.push_back(reinterpret_cast<const std::int32_t*>(bytes.data())[i]);
    }
    EXPECT_EQ(got, st.frame);
  }
}

TEST(Mixer, RenderAllocatesNothing) {
  auto s = start({constant_track(0.2f, 0.2f, 480000), constant_track(0.1f, 0.3f, 480000, 1)});
  ASSERT_NE(s.stream, nullptr);
  s.player->set_playing(true);
  g_allocations = 0;
  float volume = 1.0f;
  for (std::size_t period : {1u, 512u, 4096u, 10000u}) {
    t_counting = true;
    s.stream->render(period);
    // Gains on their way to new values.
    volume = 1.5f - volume;
    s.player->set_volume(0, volume);
    s.player->set_muted(1, volume < 1.0f);
    s.player->set_master_volume(volume / 2);
    s.stream->render(period);
    s.player->set_playing(false);
    s.stream->render(period);
    s.player->set_playing(true);
    t_counting = false;
  }
  EXPECT_EQ(g_allocations.load(), 0u);
  EXPECT_GT(s.player->position(), 0u);
}

TEST(Mixer, ASeekDuringAPeriodIsKept) {
  // The device thread renders three periods whenever the test allows it and
  // says when it begins; the test seeks as soon as it has begun, so the seek
  // lands while the first period is being mixed. That period must not store
  // the position it would have reached over the seek: after the three periods
  // the position is at most three periods past the seek target, whatever the timing.
  constexpr std::uint64_t kNear = 48000, kFar = 240000, kPeriod = 4096;
  std::vector<DecodedTrack> tracks;
  for (int k = 0; k < 8; ++k) tracks.push_back(constant_track(0.01f, 0.01f, 480000));
  auto s = start(std::move(tracks));
  ASSERT_NE(s.stream, nullptr);
  s.player->set_playing(true);
  std::atomic<int> credits{0};
  std::atomic<bool> rendering{false};
  std::atomic<bool> stop{false};
  std::thread device([&] {
    while (!stop) {
      if (credits.load() == 0) {
        std::this_thread::yield();
        continue;
      }
      rendering = true;
      s.stream->render(kPeriod);
      credits.fetch_sub(1);
    }
  });
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t target = i % 2 ? kNear : kFar;
    rendering = false;
    credits = 3;
    while (!rendering) {
    }
    s.player->seek(static_cast<double>(target) / 48000.0);
    ASSERT_TRUE(wait_until([&] { return credits.load() == 0; }));
    const std::uint64_t position = s.player->position();
    EXPECT_GE(position, target) << "seek " << i << " was lost";
    EXPECT_LE(position, target + 3 * kPeriod) << "seek " << i << " was lost";
    EXPECT_TRUE(s.player->playing());
  }
  stop = true;
  device.join();
}

}  // namespace
