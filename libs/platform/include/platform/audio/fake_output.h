#pragma once
// A host for tests: its device answers what the test configured, and its
// stream never runs by itself: the test pulls periods with render(frames) on
// its own thread, as the system's audio thread would.
//
//   auto host = std::make_shared<FakeOutputHost>(FakeDevice{});
//   ... the code under test builds and starts a stream on host->default_output_device() ...
//   auto stream = host->wait_for_stream(std::chrono::seconds(5));
//   std::span<const std::byte> bytes = stream->render(512);  // 512 frames in the stream's format

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/output_device.h"

namespace platform::audio {

struct FakeDevice {
  std::string name = "Fake output";
  common::Result<OutputConfig> default_config = OutputConfig{};
  common::Result<std::vector<OutputConfigRange>> ranges = std::vector<OutputConfigRange>{
      OutputConfigRange{.channels = 2, .min_sample_rate = 8000, .max_sample_rate = 192000}};
  std::optional<std::string> build_error;  // build_output_stream fails with this text
  std::optional<std::string> start_error;  // start fails with this text
};

// The test's side of a built stream. Thread-safe; render() and the owner's
// release never overlap.
class FakeStream {
 public:
  static constexpr std::size_t kMaxFrames = 65536;

  FakeStream(OutputConfig config, std::shared_ptr<Renderer> renderer);

  const OutputConfig& config() const { return config_; }
  bool started() const;
  // True once the owner has released the stream.
  bool released() const;
  // Calls the renderer for `frames` frames (at most kMaxFrames) and returns
  // the bytes it wrote, valid until the next render. Empty when the stream is
  // not running (not started, or released). Allocates nothing.
  std::span<const std::byte> render(std::size_t frames);
  // An error of the running stream, handed to the owner's next take_errors().
  void report_error(std::string text);

 private:
  friend class FakeStreamHandle;
  void start();
  void release();
  std::vector<std::string> take_errors();

  mutable std::mutex mutex_;
  OutputConfig config_;
  std::shared_ptr<Renderer> renderer_;
  std::vector<std::byte> buffer_;
  std::vector<std::string> errors_;
  bool started_ = false;
  bool released_ = false;
};

class FakeOutputHost final : public OutputHost, public std::enable_shared_from_this<FakeOutputHost> {
 public:
  // No device at all when `device` is empty.
  explicit FakeOutputHost(std::optional<FakeDevice> device);

  std::shared_ptr<OutputDevice> default_output_device() override;

  // The most recently built stream (released or not), or nullptr.
  std::shared_ptr<FakeStream> last_stream() const;
  // Waits until the most recently built stream is running (started, not
  // released); nullptr when none is by the deadline.
  std::shared_ptr<FakeStream> wait_for_stream(std::chrono::milliseconds timeout) const;
  // How many streams were built so far.
  std::size_t streams_built() const;
  // From the (queries + 1)-th call of default_output_device() on, the default
  // device is `device` (none when empty): the user picking another output
  // while the code under test works. Devices handed out before keep theirs.
  void change_default_after(std::size_t queries, std::optional<FakeDevice> device);
  // How many times default_output_device() was called so far.
  std::size_t default_device_queries() const;

 private:
  friend class FakeOutputDevice;
  friend class FakeStreamHandle;
  void on_built(std::shared_ptr<FakeStream> stream);
  void on_started();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<FakeDevice> device_;
  std::size_t queries_ = 0;
  std::optional<std::pair<std::size_t, std::optional<FakeDevice>>> change_;  // after how many queries, to what
  std::shared_ptr<FakeStream> last_;
  std::size_t built_ = 0;
};

}  // namespace platform::audio
