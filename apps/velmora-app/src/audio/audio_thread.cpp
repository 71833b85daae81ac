/*
 * Gives the output stream its whole life on one thread: build it, start it, then wait on the stop
 * signal in slices and log whatever errors the stream has gathered after each one. A failed build
 * or start is logged and returns at once.
 */
#include "audio/audio_thread.h"

#include "audio/output_stream.h"
#include "common/log.h"

namespace velmora::app::audio {

namespace {
constexpr std::string_view kTarget = "velmora_lib::audio";
}

void run_audio_thread(AudioThreadArgs args) {
  using common::log::field;
  auto stream = build_output_stream(*args.device, args.config, std::move(args.tracks), std::move(args.transport),
                                    args.total_frames);
  if (!stream) {
    common::log::error(kTarget, fmt::format("Failed to build audio stream: {}", stream.error().message));
    return;
  }
  if (auto started = (*stream)->start(); !started) {
    common::log::error(kTarget, fmt::format("Failed to start audio stream: {}", started.error().message));
    return;
  }
  auto report = [&] {
    for (const std::string& text : (*stream)->take_errors())
      common::log::error(kTarget, fmt::format("Audio stream error: {}", text));
  };
  while (!args.stop->wait_for(kStopPollInterval)) report();
  // The wait that sees the stop signal skips the loop's body, so errors gathered during it are
  // logged here.
  report();
  // Releasing the stream stops the output and drops the render state with its
  // references to the tracks.
  stream->reset();
}

}  // namespace velmora::app::audio
