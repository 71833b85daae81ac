/*
 * Provides an output that renders in real time and discards the samples, and a host that has no
 * device at all. A started NullStream calls its renderer from its own thread, one period of
 * kNullPeriodFrames at a time, paced by the steady clock. Destroying the stream is the way to stop
 * it, and stopping_, guarded by mutex_, carries that request to the thread.
 */
#include "platform/audio/null_output.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::audio {

namespace {

using Clock = std::chrono::steady_clock;

// Renders one period after another on its own thread, each when its time has come.
class NullStream final : public OutputStream {
 public:
  NullStream(OutputConfig config, std::shared_ptr<Renderer> renderer)
      : config_(config),
        renderer_(std::move(renderer)),
        buffer_(std::size_t{kNullPeriodFrames} * config.channels * sample_bytes(config.sample_format)) {}

  // The join has to finish before the members go, since the thread uses the buffer, the renderer
  // and the condition variable. A render in progress is waited for.
  ~NullStream() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  common::Result<void> start() override {
    // A second start leaves the running thread alone; assigning over a joinable std::thread would
    // end the process.
    if (thread_.joinable()) return {};
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return common::fail(e.what());
    }
    return {};
  }

  std::vector<std::string> take_errors() override { return {}; }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "null-audio");
    // The division is done in floating point: 480 frames at 48000 Hz would give 0.01 s. The rate
    // cannot be zero, as build_output_stream refuses that.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double{kNullPeriodFrames} / config_.sample_rate));
    auto due = Clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // Rendering happens without the lock, so the destructor can set stopping_ at once even
      // during a slow render.
      lock.unlock();
      renderer_->render(buffer_.data(), kNullPeriodFrames);
      lock.lock();
      // Advancing the due time, not the current time, keeps render time from adding up as drift:
      // with a 10 ms period, a render of 3 ms is followed by a wait of 7 ms. A delay of under a
      // second is caught up by waits that return immediately.
      due += period;
      // After a long stall (a suspended machine) carry on from now, not in a burst.
      if (Clock::now() - due > std::chrono::seconds(1)) due = Clock::now();
      wake_.wait_until(lock, due, [this] { return stopping_; });
    }
  }

  OutputConfig config_;
  std::shared_ptr<Renderer> renderer_;
  std::vector<std::byte> buffer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

class NullDevice final : public OutputDevice {
 public:
  std::string name() const override { return std::string(kNullDeviceName); }

  common::Result<OutputConfig> default_output_config() override { return config(); }

  common::Result<std::vector<OutputConfigRange>> supported_output_configs() override {
    return std::vector<OutputConfigRange>{OutputConfigRange{.channels = 2,
                                                            .min_sample_rate = kNullSampleRate,
                                                            .max_sample_rate = kNullSampleRate,
                                                            .sample_format = SampleFormat::F32,
                                                            .buffer_size = {kNullPeriodFrames, kNullPeriodFrames}}};
  }

  common::Result<std::unique_ptr<OutputStream>> build_output_stream(const OutputConfig& requested,
                                                                    std::shared_ptr<Renderer> renderer) override {
    // The channel count sizes the buffer and the rate is a divisor in run(). Other values are
    // taken as requested, even when they differ from the one range listed above.
    if (requested.channels == 0 || requested.sample_rate == 0)
      return common::fail("the null output needs at least one channel and a sample rate");
    return std::make_unique<NullStream>(requested, std::move(renderer));
  }

 private:
  static OutputConfig config() {
    return OutputConfig{.channels = 2,
                        .sample_rate = kNullSampleRate,
                        .sample_format = SampleFormat::F32,
                        .buffer_size = {kNullPeriodFrames, kNullPeriodFrames}};
  }
};

class NullHost final : public OutputHost {
 public:
  std::shared_ptr<OutputDevice> default_output_device() override { return std::make_shared<NullDevice>(); }
};

class DevicelessHost final : public OutputHost {
 public:
  std::shared_ptr<OutputDevice> default_output_device() override { return nullptr; }
};

}  // namespace

std::shared_ptr<OutputHost> make_null_host() { return std::make_shared<NullHost>(); }

std::shared_ptr<OutputHost> make_deviceless_host() { return std::make_shared<DevicelessHost>(); }

}  // namespace platform::audio
