/*
 * Plays through PortAudio's default output device. The host starts PortAudio on the first request
 * for a device, the device probes formats and opens streams by index, and a stream's callback
 * pulls samples from the Renderer on PortAudio's thread. g_pa_mutex is shared by all of these and
 * is not recursive, so a method that holds it must not call another that takes it. Faults during
 * playback are gathered by polling take_errors.
 */
#include "platform/audio/portaudio_output.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "common/log.h"

namespace platform::audio {

namespace {

constexpr std::string_view kTarget = "platform::audio";

// PortAudio's calls are not safe from several threads at once: every call but
// the render callback goes through this lock.
std::mutex g_pa_mutex;

// ALSA writes its configuration complaints (cards without a "rear" PCM, ...)
// and JACK its failed connections (no JACK server runs on most desktops)
// straight to standard error while PortAudio enumerates devices; they say
// nothing about the default device.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// Pa_Initialize once per process; PortAudio stays up until the process ends,
// and its device list is the one it found then.
const PaError& initialized() {
  // The result is kept whether good or bad, so a failed start is not tried again in this process.
  // The handlers are set first because Pa_Initialize is what enumerates the devices and sets off
  // the messages.
  static const PaError result = [] {
    snd_lib_error_set_handler(quiet_alsa);
    jack_set_error_function(quiet_jack);
    jack_set_info_function(quiet_jack);
    return Pa_Initialize();
  }();
  return result;
}

// Probing a device opens it once per rate, format and channel count (about a
// second through PulseAudio); the device list never changes after
// initialisation, so each device is probed once. Guarded by g_pa_mutex.
std::map<PaDeviceIndex, std::vector<OutputConfigRange>> g_probed_ranges;

std::string pa_error_text(PaError error) {
  // For this code PortAudio's own text is generic, so the host API's text is added in parentheses
  // when there is one.
  if (error == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info && info->errorText && *info->errorText)
      return fmt::format("{} ({})", Pa_GetErrorText(error), info->errorText);
  }
  return Pa_GetErrorText(error);
}

// Gives nothing for formats that are not mapped here. open() and plays() dereference the result
// unchecked, so their callers must pass a mapped format.
std::optional<PaSampleFormat> pa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return paFloat32;
    case SampleFormat::I16:
      return paInt16;
    case SampleFormat::I32:
      return paInt32;
    case SampleFormat::I8:
      return paInt8;
    case SampleFormat::U8:
      return paUInt8;
    default:
      return std::nullopt;
  }
}

// In order of preference: default_output_config takes the first one that plays. Each entry needs a
// mapping in pa_format.
constexpr std::array kProbedFormats = {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32};
constexpr std::array<std::uint32_t, 4> kCommonRates = {44100, 48000, 88200, 96000};

// Kept on the heap because PortAudio holds a raw pointer to it, which must stay valid until the
// stream is closed.
struct CallbackState {
  std::shared_ptr<Renderer> renderer;
  std::atomic<std::uint64_t> underflows{0};
};

int render_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags flags, void* user) {
  auto* state = static_cast<CallbackState*>(user);
  // Relaxed order is enough, as the counter stands alone and no other data is published through
  // it.
  if (flags & paOutputUnderflow) state->underflows.fetch_add(1, std::memory_order_relaxed);
  // Runs without g_pa_mutex: the destructor holds that lock while it stops the stream, so waiting
  // for it here could block both sides.
  state->renderer->render(output, frames);
  return paContinue;
}

class PortAudioStream final : public OutputStream {
 public:
  explicit PortAudioStream(std::unique_ptr<CallbackState> state) : state_(std::move(state)) {}

  // Opens the stream; the callback reads `state_`, which lives as long as this object.
  common::Result<void> open(PaDeviceIndex device, const OutputConfig& config, PaTime latency) {
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = config.channels;
    params.sampleFormat = *pa_format(config.sample_format);
    params.suggestedLatency = latency;
    std::lock_guard lock(g_pa_mutex);
    // The null input makes this an output-only stream. With an unspecified buffer size the frame
    // count may differ from one callback to the next, so the renderer has to accept whatever count
    // it is given.
    const PaError rc = Pa_OpenStream(&stream_, nullptr, &params, config.sample_rate, paFramesPerBufferUnspecified,
                                     paClipOff | paDitherOff, render_callback, state_.get());
    if (rc != paNoError) {
      // Keeps the destructor from closing a stream that never opened.
      stream_ = nullptr;
      return common::fail(pa_error_text(rc));
    }
    return {};
  }

  // This body runs before state_ is destroyed, so the callback has ended by the time its state is
  // freed.
  ~PortAudioStream() override {
    if (!stream_) return;
    std::lock_guard lock(g_pa_mutex);
    // Closing an active stream discards what is queued; no callback runs after it returns.
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
  }

  common::Result<void> start() override {
    std::lock_guard lock(g_pa_mutex);
    if (const PaError rc = Pa_StartStream(stream_); rc != paNoError) return common::fail(pa_error_text(rc));
    // Set only on success, so that take_errors does not report a stream that never ran as having
    // stopped.
    started_ = true;
    return {};
  }

  std::vector<std::string> take_errors() override {
    std::vector<std::string> errors;
    const std::uint64_t underflows = state_->underflows.load(std::memory_order_relaxed);
    // Only the growth since the last call is reported: with 7 counted and 4 already reported, the
    // text says 3 periods.
    if (underflows != reported_underflows_) {
      errors.push_back(fmt::format("output underflow ({} periods)", underflows - reported_underflows_));
      reported_underflows_ = underflows;
    }
    if (started_ && !stopped_reported_) {
      PaError active;
      {
        std::lock_guard lock(g_pa_mutex);
        active = Pa_IsStreamActive(stream_);
      }
      // Pa_IsStreamActive answers 1 while playing, 0 when not and a negative error code on
      // failure. Either of the last two is reported once, then stopped_reported_ ends the polling.
      if (active == 0) {
        errors.push_back("the stream stopped by itself");
        stopped_reported_ = true;
      } else if (active < 0) {
        errors.push_back(pa_error_text(active));
        stopped_reported_ = true;
      }
    }
    return errors;
  }

 private:
  std::unique_ptr<CallbackState> state_;
  PaStream* stream_ = nullptr;
  bool started_ = false;
  bool stopped_reported_ = false;
  std::uint64_t reported_underflows_ = 0;
};

class PortAudioDevice final : public OutputDevice {
 public:
  PortAudioDevice(PaDeviceIndex index, std::string name) : index_(index), name_(std::move(name)) {}

  std::string name() const override { return name_; }

  common::Result<OutputConfig> default_output_config() override {
    std::lock_guard lock(g_pa_mutex);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info) return common::fail("the device is gone");
    if (info->maxOutputChannels < 1) return common::fail("the device has no output channels");
    const auto rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
    if (rate == 0) return common::fail("the device names no sample rate");
    // Stereo wherever the device can do it: 8 channels give 2, a mono device gives 1.
    const auto channels = static_cast<std::uint16_t>(info->maxOutputChannels >= 2 ? 2 : 1);
    // F32 stays when no probed format plays; any failure then shows when the stream is opened.
    OutputConfig config{.channels = channels, .sample_rate = rate, .sample_format = SampleFormat::F32};
    for (SampleFormat format : kProbedFormats) {
      if (plays(*info, channels, format, rate)) {
        config.sample_format = format;
        break;
      }
    }
    return config;
  }

  common::Result<std::vector<OutputConfigRange>> supported_output_configs() override {
    std::lock_guard lock(g_pa_mutex);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info) return common::fail("the device is gone");
    if (auto known = g_probed_ranges.find(index_); known != g_probed_ranges.end()) return known->second;
    std::vector<std::uint16_t> channel_counts;
    // Tries mono, stereo and the device's full width: a maximum of 6 gives 1, 2 and 6, a maximum
    // of 2 gives 1 and 2, and a maximum of 1 gives just 1. The upper bound keeps the narrowing
    // cast below exact.
    for (int c : {1, 2, info->maxOutputChannels}) {
      if (c < 1 || c > info->maxOutputChannels || c > 0xFFFF) continue;
      if (std::find(channel_counts.begin(), channel_counts.end(), c) == channel_counts.end())
        channel_counts.push_back(static_cast<std::uint16_t>(c));
    }
    std::vector<std::uint32_t> rates(kCommonRates.begin(), kCommonRates.end());
    // Adds the device's own rate if the common ones lack it: 192000 is appended, 48000 is not
    // repeated.
    if (const auto d = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
        d > 0 && std::find(rates.begin(), rates.end(), d) == rates.end())
      rates.push_back(d);
    // The loop below relies on ascending order, taking the first rate that plays as the minimum
    // and the last as the maximum. An appended 22050 has to move to the front.
    std::sort(rates.begin(), rates.end());

    std::vector<OutputConfigRange> ranges;
    for (std::uint16_t channels : channel_counts) {
      for (SampleFormat format : kProbedFormats) {
        std::optional<OutputConfigRange> range;
        for (std::uint32_t rate : rates) {
          if (!plays(*info, channels, format, rate)) continue;
          // If 44100 and 48000 are the rates that play, the range becomes 44100 to 48000. A
          // combination that plays at no rate gets no entry.
          if (!range) range = OutputConfigRange{channels, rate, rate, format, {}};
          range->max_sample_rate = rate;
        }
        if (range) ranges.push_back(*range);
      }
    }
    // An empty result is stored too, so a device that accepts nothing is not probed again.
    g_probed_ranges[index_] = ranges;
    return ranges;
  }

  common::Result<std::unique_ptr<OutputStream>> build_output_stream(const OutputConfig& config,
                                                                    std::shared_ptr<Renderer> renderer) override {
    // Has to come before open(), which dereferences the mapped format.
    if (!pa_format(config.sample_format))
      return common::fail(fmt::format("PortAudio does not play {} samples", to_string(config.sample_format)));
    if (config.channels == 0 || config.sample_rate == 0) return common::fail("no channels or no sample rate");
    PaTime latency = 0;
    {
      // Locked in a block of its own, because open() below takes the same mutex and would deadlock
      // if it were still held.
      std::lock_guard lock(g_pa_mutex);
      const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
      if (!info) return common::fail("the device is gone");
      latency = info->defaultHighOutputLatency;
    }
    auto state = std::make_unique<CallbackState>();
    state->renderer = std::move(renderer);
    auto stream = std::make_unique<PortAudioStream>(std::move(state));
    // On failure the stream, its state and this reference to the renderer are released on return.
    if (auto opened = stream->open(index_, config, latency); !opened) return common::fail(opened.error());
    return stream;
  }

 private:
  // Caller holds g_pa_mutex.
  bool plays(const PaDeviceInfo& info, std::uint16_t channels, SampleFormat format, std::uint32_t rate) const {
    PaStreamParameters params{};
    params.device = index_;
    params.channelCount = channels;
    params.sampleFormat = *pa_format(format);
    // The same latency that build_output_stream asks for, so a probe tests the parameters a stream
    // is later opened with.
    params.suggestedLatency = info.defaultHighOutputLatency;
    return Pa_IsFormatSupported(nullptr, &params, rate) == paFormatIsSupported;
  }

  PaDeviceIndex index_;
  std::string name_;
};

class PortAudioHost final : public OutputHost {
 public:
  std::shared_ptr<OutputDevice> default_output_device() override {
    std::lock_guard lock(g_pa_mutex);
    // Devices are created only after this succeeds, which is why their methods call PortAudio
    // without checking that it is up. The caller gets null both for a failed start and for a
    // missing device; only the failed start is logged.
    if (const PaError rc = initialized(); rc != paNoError) {
      common::log::warn(kTarget, "PortAudio did not start", {common::log::field("err", Pa_GetErrorText(rc))});
      return nullptr;
    }
    const PaDeviceIndex index = Pa_GetDefaultOutputDevice();
    if (index == paNoDevice) return nullptr;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    // The name is guarded because building a std::string from a null pointer is undefined; a
    // nameless device gets an empty name.
    return std::make_shared<PortAudioDevice>(index, info && info->name ? info->name : "");
  }
};

}  // namespace

// Making the host does not touch PortAudio yet; the first default_output_device call does, and
// bears the cost of starting it.
std::shared_ptr<OutputHost> make_portaudio_host() { return std::make_shared<PortAudioHost>(); }

}  // namespace platform::audio
