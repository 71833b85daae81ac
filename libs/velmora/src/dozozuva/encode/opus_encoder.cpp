/*
 * Encodes a whole interleaved float buffer with libopus in frames of 20 ms. Each packet is stored
 * behind its length in two bytes, low byte first, because an Opus packet does not tell its own
 * size; there is no container or header before the first one. The encoder carries state from frame
 * to frame, so the frames must be encoded in order. The sink gets the result in one write after
 * the last frame.
 */
#include "velmora/dozozuva/encode/opus_encoder.h"

#include <fmt/format.h>
#include <opus/opus.h>

#include <memory>
#include <vector>

#include "velmora/dozozuva/engine_error.h"

namespace velmora::dozozuva::encode {

namespace {

constexpr std::string_view kStage = "caraxes";
// Room for one packet and the limit given to the encoder; it also keeps every length within the
// two-byte prefix.
constexpr int kMaxPacket = 4000;

struct OpusDeleter {
  // The leading :: selects the library's type, since this namespace has a class of the same name.
  void operator()(::OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using OpusPtr = std::unique_ptr<::OpusEncoder, OpusDeleter>;

std::string opus_kind(int code) {
  switch (code) {
    case -1: return "BadArgument";
    case -2: return "BufferTooSmall";
    case -3: return "InternalError";
    case -4: return "InvalidPacket";
    case -5: return "Unimplemented";
    case -6: return "InvalidState";
    case -7: return "AllocFail";
    default: return "Unknown";
  }
}

common::Error opus_error(std::string_view context, int code) {
  return encode_error(kStage, fmt::format("{}: Opus({})", context, opus_kind(code)));
}

}  // namespace

common::Result<void> OpusEncoder::encode(const SampleBuffer& buffer, ByteSink& sink) const {
  const std::uint32_t rate = buffer.sample_rate;
  // libopus takes only these input rates and nothing here resamples, so 44100 Hz, for example, is
  // refused.
  if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000)
    return common::fail(
        encode_error(kStage, fmt::format("unsupported sample rate {} Hz (Opus requires 8/12/16/24/48 kHz)", rate)));
  const int channels = buffer.channels;
  if (channels != 1 && channels != 2)
    return common::fail(encode_error(kStage, fmt::format("unsupported channel count {} (mono or stereo only)", channels)));
  int error = 0;
  OpusPtr encoder(opus_encoder_create(static_cast<opus_int32>(rate), channels, OPUS_APPLICATION_AUDIO, &error));
  if (!encoder || error != OPUS_OK) return common::fail(opus_error("open", error));
  if (int rc = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(static_cast<opus_int32>(settings_.bitrate_bps))); rc < 0)
    return common::fail(opus_error("bitrate", rc));
  if (int rc = opus_encoder_ctl(encoder.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC)); rc < 0)
    return common::fail(opus_error("signal", rc));

  // A fiftieth of a second, exact for each accepted rate: 48000 Hz gives 960 samples per channel,
  // so a stereo step is 1920 values.
  const std::size_t frame = rate / 50;
  const std::size_t step = frame * static_cast<std::size_t>(channels);
  std::vector<unsigned char> packet(kMaxPacket);
  std::vector<std::uint8_t> out;
  // Encodes one frame and appends it with its length; `pcm` must hold `step` values although the
  // call is given the count per channel. A packet of 300 bytes is preceded by 0x2C 0x01.
  auto append = [&](const float* pcm, std::string_view context) -> common::Result<void> {
    const int n = opus_encode_float(encoder.get(), pcm, static_cast<int>(frame), packet.data(), kMaxPacket);
    if (n < 0) return common::fail(opus_error(context, n));
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.insert(out.end(), packet.begin(), packet.begin() + n);
    return {};
  };
  const std::size_t total = buffer.samples.size();
  std::size_t p = 0;
  // Takes whole frames only: with 5000 values and a step of 1920 it stops at 3840 and leaves 1160
  // for the tail.
  for (; p + step <= total; p += step)
    if (auto r = append(buffer.samples.data() + p, "encode_float"); !r) return r;
  if (p < total) {
    // The encoder accepts only complete frames, so the rest is filled up with silence.
    std::vector<float> tail(step, 0.0f);
    std::copy(buffer.samples.begin() + static_cast<std::ptrdiff_t>(p), buffer.samples.end(), tail.begin());
    if (auto r = append(tail.data(), "encode_float tail"); !r) return r;
  }
  // Reached with nothing in `out` only for an empty buffer, as a shorter input is padded to one
  // frame above.
  if (out.empty()) return common::fail(encode_error(kStage, "no frames encoded (input shorter than one frame?)"));
  encoder.reset();
  return sink.write_all(out);
}

}  // namespace velmora::dozozuva::encode
