// The host choice and the null host's stream: what it offers, that it pulls
// its renderer at real-time pace, and that releasing it ends the pulling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/audio/null_output.h"
#include "platform/audio/output_device.h"

namespace {

using namespace platform::audio;
using Clock = std::chrono::steady_clock;

class CountingRenderer final : public Renderer {
 public:
  // Writes silence for two float channels, so 480 frames clear 3840 bytes. The count is atomic
  // because the test thread polls it while the stream is pulling.
  void render(void* out, std::size_t frames) noexcept override {
    std::memset(out, 0, frames * 2 * sizeof(float));
    frames_.fetch_add(frames);
  }
  std::uint64_t frames() const { return frames_.load(); }

 private:
  std::atomic<std::uint64_t> frames_{0};
};

// Polls `done` until it holds or the deadline passes.
template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // timeout.
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(OutputHostSetting, ChoosesTheHostOrNamesTheBadValue) {
  struct Row {
    const char* name;
    std::optional<std::string_view> setting;
    std::string error;        // empty: a host is made
    std::string device_name;  // checked for the null hosts only
    bool has_device = true;   // checked for the null hosts only
  };
  const Row rows[] = {
      {"null", "null", "", std::string(kNullDeviceName)},
      {"none", "none", "", "-", false},
      {"unset", std::nullopt, "", ""},
      {"empty", "", "", ""},
      {"portaudio", "portaudio", "", ""},
      {"unknown", "pulse", "Unknown audio output: pulse (expected \"portaudio\", \"null\" or \"none\")", ""},
      {"case matters", "NULL", "Unknown audio output: NULL (expected \"portaudio\", \"null\" or \"none\")", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto host = output_host_from_setting(row.setting);
    if (!row.error.empty()) {
      ASSERT_FALSE(host.has_value());
      EXPECT_EQ(host.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(host.has_value());
    ASSERT_NE(*host, nullptr);
    // Rows with an empty device name stop at having a host. The "none" row carries the name "-"
    // just to get in here: its host must offer no device, so the name is not compared.
    if (!row.device_name.empty()) {
      auto device = (*host)->default_output_device();
      ASSERT_EQ(device != nullptr, row.has_device);
      if (device) {
        EXPECT_EQ(device->name(), row.device_name);
      }
    }
  }
}

TEST(NullOutput, OffersStereoFloatAt48k) {
  auto device = make_null_host()->default_output_device();
  ASSERT_NE(device, nullptr);
  auto config = device->default_output_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->channels, 2);
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->sample_format, SampleFormat::F32);
  auto ranges = device->supported_output_configs();
  ASSERT_TRUE(ranges.has_value());
  ASSERT_EQ(ranges->size(), 1u);
  EXPECT_EQ(ranges->front().at(48000), *config);
  EXPECT_EQ(ranges->front().min_sample_rate, 48000u);
}

TEST(NullOutput, PullsAtRealTimePaceUntilReleased) {
  // The temporary host is gone after this statement, so the device has to work without it.
  auto device = make_null_host()->default_output_device();
  auto renderer = std::make_shared<CountingRenderer>();
  std::weak_ptr<CountingRenderer> watch = renderer;
  auto stream = device->build_output_stream(*device->default_output_config(), renderer);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(renderer->frames(), 0u) << "nothing is pulled before start";
  // The test gives up its own reference, so that watch can show later whether the stream has let
  // go of the renderer.
  renderer.reset();

  const auto started = Clock::now();
  ASSERT_TRUE((*stream)->start().has_value());
  auto live = watch.lock();
  // 9600 frames are 0.2 seconds of sound at 48000 frames a second.
  ASSERT_TRUE(wait_until([&] { return live->frames() >= 9600; }, std::chrono::seconds(30)));
  // The count is read before the clock. A pause between the two can then only raise the allowed
  // number; the other way round, frames pulled during the pause could break the bound.
  const std::uint64_t pulled = live->frames();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  // Never ahead of the clock: at most one period beyond what the elapsed time allows.
  EXPECT_LE(static_cast<double>(pulled), elapsed * kNullSampleRate + kNullPeriodFrames);
  EXPECT_EQ(pulled % kNullPeriodFrames, 0u);

  // This strong reference must go first, or watch could not expire. The check after the reset does
  // not poll, so releasing the stream has to drop the renderer before it returns.
  live.reset();
  stream->reset();
  EXPECT_TRUE(watch.expired()) << "the renderer is released with the stream";
}

}  // namespace
