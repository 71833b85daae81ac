/*
 * Stands in for an audio output with hosts, devices and streams held in memory. A host hands out
 * devices that carry a copy of a FakeDevice description; a device builds a FakeStream, registers
 * it with the host and returns a handle whose lifetime bounds the stream's playing time. Samples
 * are pulled by calling render, which reaches the Renderer only between start and release. Host
 * and stream each have a mutex, and the host's may be held while the stream's is taken, so stream
 * code must not call the host under its own lock.
 */
#include "platform/audio/fake_output.h"

namespace platform::audio {

// The buffer is sized once for the largest render, so render never allocates: stereo F32 needs 2 *
// 4 = 8 bytes for each of the kMaxFrames frames.
FakeStream::FakeStream(OutputConfig config, std::shared_ptr<Renderer> renderer)
    : config_(config),
      renderer_(std::move(renderer)),
      buffer_(kMaxFrames * config.channels * sample_bytes(config.sample_format)) {}

bool FakeStream::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakeStream::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

std::span<const std::byte> FakeStream::render(std::size_t frames) {
  std::lock_guard lock(mutex_);
  // The released check also guards renderer_, which release() has moved out and left null.
  if (!started_ || released_ || frames > kMaxFrames) return {};
  renderer_->render(buffer_.data(), frames);
  // The span points into buffer_, so the next render overwrites what it shows.
  return std::span<const std::byte>(buffer_.data(), frames * config_.channels * sample_bytes(config_.sample_format));
}

void FakeStream::report_error(std::string text) {
  std::lock_guard lock(mutex_);
  errors_.push_back(std::move(text));
}

void FakeStream::start() {
  std::lock_guard lock(mutex_);
  started_ = true;
}

void FakeStream::release() {
  // Declared outside the locked block so that the last reference to the renderer, if this is it,
  // is dropped after the mutex is free; a renderer's destructor can then take its time or call
  // back into this stream without a deadlock.
  std::shared_ptr<Renderer> renderer;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    renderer = std::move(renderer_);
  }
}

std::vector<std::string> FakeStream::take_errors() {
  std::lock_guard lock(mutex_);
  return std::exchange(errors_, {});
}

// What the owner of a built stream holds.
class FakeStreamHandle final : public OutputStream {
 public:
  FakeStreamHandle(std::shared_ptr<FakeStream> stream, std::weak_ptr<FakeOutputHost> host,
                   std::optional<std::string> start_error)
      : stream_(std::move(stream)), host_(std::move(host)), start_error_(std::move(start_error)) {}
  // The FakeStream itself may outlive the handle, because the host keeps the last one built.
  ~FakeStreamHandle() override { stream_->release(); }

  common::Result<void> start() override {
    if (start_error_) return common::fail(*start_error_);
    stream_->start();
    // Must follow stream_->start(): the waiter woken here looks at started().
    if (auto host = host_.lock()) host->on_started();
    return {};
  }
  std::vector<std::string> take_errors() override { return stream_->take_errors(); }

 private:
  std::shared_ptr<FakeStream> stream_;
  std::weak_ptr<FakeOutputHost> host_;
  std::optional<std::string> start_error_;
};

class FakeOutputDevice final : public OutputDevice {
 public:
  FakeOutputDevice(FakeDevice device, std::weak_ptr<FakeOutputHost> host)
      : device_(std::move(device)), host_(std::move(host)) {}

  std::string name() const override { return device_.name; }
  common::Result<OutputConfig> default_output_config() override { return device_.default_config; }
  common::Result<std::vector<OutputConfigRange>> supported_output_configs() override { return device_.ranges; }

  common::Result<std::unique_ptr<OutputStream>> build_output_stream(const OutputConfig& config,
                                                                    std::shared_ptr<Renderer> renderer) override {
    if (device_.build_error) return common::fail(*device_.build_error);
    auto stream = std::make_shared<FakeStream>(config, std::move(renderer));
    if (auto host = host_.lock()) host->on_built(stream);
    return std::make_unique<FakeStreamHandle>(std::move(stream), host_, device_.start_error);
  }

 private:
  FakeDevice device_;
  std::weak_ptr<FakeOutputHost> host_;
};

FakeOutputHost::FakeOutputHost(std::optional<FakeDevice> device) : device_(std::move(device)) {}

std::shared_ptr<OutputDevice> FakeOutputHost::default_output_device() {
  std::optional<FakeDevice> device;
  {
    std::lock_guard lock(mutex_);
    ++queries_;
    // The count runs from the host's creation. With a change set after 2 queries, the first and
    // second still get the old device and the third gets the new one.
    if (change_ && queries_ > change_->first) {
      device_ = std::move(change_->second);
      change_.reset();
    }
    device = device_;
  }
  if (!device) return nullptr;
  // weak_from_this needs the host to be owned by a shared_ptr; otherwise the device gets an empty
  // pointer and its streams are never registered.
  return std::make_shared<FakeOutputDevice>(std::move(*device), weak_from_this());
}

void FakeOutputHost::change_default_after(std::size_t queries, std::optional<FakeDevice> device) {
  std::lock_guard lock(mutex_);
  change_.emplace(queries, std::move(device));
}

std::size_t FakeOutputHost::default_device_queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

std::shared_ptr<FakeStream> FakeOutputHost::last_stream() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::shared_ptr<FakeStream> FakeOutputHost::wait_for_stream(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  auto running = [this] { return last_ && last_->started() && !last_->released(); };
  changed_.wait_for(lock, timeout, running);
  // Checked again because the stream can be released, under its own lock, right after the wait
  // ends.
  return running() ? last_ : nullptr;
}

std::size_t FakeOutputHost::streams_built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

void FakeOutputHost::on_built(std::shared_ptr<FakeStream> stream) {
  std::lock_guard lock(mutex_);
  last_ = std::move(stream);
  ++built_;
}

void FakeOutputHost::on_started() {
  // No host field changes here, yet the lock is needed: without it the notification could fall
  // between a waiter's check of started() and its going to sleep, and be lost.
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

}  // namespace platform::audio
