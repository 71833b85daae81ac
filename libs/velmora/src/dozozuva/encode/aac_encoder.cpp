/*
 * Encodes a whole interleaved float buffer to AAC-LC with libavcodec and gives the sink one ADTS
 * stream in a single write. The samples are cut into planar frames of fixed size; after each frame
 * is sent, the packets that are ready are taken out, and a null frame at the end brings out those
 * the codec still holds. Raw AAC packets carry no sync or format, so each gets its own header
 * before it joins the output. An error on the way returns before the sink has seen a byte.
 */
#include "velmora/dozozuva/encode/aac_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "ffmpeg/handles.h"
#include "ffmpeg_log.h"
#include "velmora/dozozuva/engine_error.h"

namespace velmora::dozozuva::encode {

namespace {

constexpr std::string_view kStage = "vhagar";

common::Error failure(std::string_view context, int code) {
  return encode_error(kStage, fmt::format("{}: {}", context, ffmpeg::error_text(code)));
}

// The position in this table is the sampling frequency index written into the ADTS header (48000
// is 3, 44100 is 4), so the order must stay as it is or players would use a wrong rate.
constexpr std::array<int, 13> kAdtsRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                            22050, 16000, 12000, 11025, 8000,  7350};

// 7-byte ADTS header without CRC for one AAC-LC frame of `payload` bytes.
void append_adts(std::vector<std::uint8_t>& out, int rate_index, int channels, std::size_t payload) {
  // The ADTS length counts the header too and is spread over 13 bits in three bytes. A payload of
  // 200 gives 207: the top two bits are 0, the middle byte is 25 and the low three bits are 7.
  const std::size_t length = payload + 7;
  out.push_back(0xFF);
  out.push_back(0xF1);  // MPEG-4, layer 0, no CRC
  // The profile field holds the MPEG-4 object type less one, so LC (type 2) is stored as 1. The
  // channel count is split, its high bit here and its low two bits in the next byte: 44100 Hz
  // stereo gives 0x50, then 0x80 before the length bits.
  out.push_back(static_cast<std::uint8_t>((1 << 6) | (rate_index << 2) | ((channels >> 2) & 1)));  // profile LC
  out.push_back(static_cast<std::uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3)));
  out.push_back(static_cast<std::uint8_t>((length >> 3) & 0xFF));
  // The five ones here and the six at the top of the next byte form the buffer fullness 0x7FF,
  // which marks a variable rate. The two zero bits ending 0xFC mean one AAC frame per header.
  out.push_back(static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F));
  out.push_back(0xFC);
}

}  // namespace

common::Result<void> AacEncoder::encode(const SampleBuffer& buffer, ByteSink& sink) const {
  const int channels = buffer.channels;
  if (channels != 1 && channels != 2)
    return common::fail(
        encode_error(kStage, fmt::format("unsupported channel count {} (mono or stereo only)", channels)));
  // Checked before the codec is opened, because a rate outside the table could not be expressed in
  // the header.
  const auto rate_it = std::find(kAdtsRates.begin(), kAdtsRates.end(), static_cast<int>(buffer.sample_rate));
  if (rate_it == kAdtsRates.end())
    return common::fail(
        encode_error(kStage, fmt::format("init: sample rate {} Hz has no ADTS index", buffer.sample_rate)));
  const int rate_index = static_cast<int>(rate_it - kAdtsRates.begin());

  route_ffmpeg_log();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return common::fail(encode_error(kStage, "init: no AAC encoder available"));
  ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return common::fail(failure("init", AVERROR(ENOMEM)));
  ctx->profile = FF_PROFILE_AAC_LOW;
  ctx->bit_rate = static_cast<int64_t>(kbps_) * 1000;
  ctx->sample_rate = static_cast<int>(buffer.sample_rate);
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&ctx->ch_layout, channels);
  if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) return common::fail(failure("init", rc));
  // The codec sets its frame size while opening, so it can only be read after avcodec_open2.
  const int frame_size = ctx->frame_size > 0 ? ctx->frame_size : 1024;

  ffmpeg::FramePtr frame(av_frame_alloc());
  ffmpeg::PacketPtr packet(av_packet_alloc());
  if (!frame || !packet) return common::fail(failure("init", AVERROR(ENOMEM)));
  // av_frame_get_buffer sizes the planes from the format, sample count and channel layout, so all
  // three must be set before it.
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = frame_size;
  frame->sample_rate = ctx->sample_rate;
  if (int rc = av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout); rc < 0)
    return common::fail(failure("init", rc));
  if (int rc = av_frame_get_buffer(frame.get(), 0); rc < 0) return common::fail(failure("init", rc));

  std::vector<std::uint8_t> out;
  // Moves the ready packets into `out`, each behind its header. EAGAIN (the codec wants more
  // input) and EOF (fully drained) are the normal ends; one frame sent may give no packet yet.
  // `context` names the phase in an error.
  auto receive = [&](std::string_view context) -> common::Result<void> {
    for (;;) {
      int rc = avcodec_receive_packet(ctx.get(), packet.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return common::fail(failure(context, rc));
      append_adts(out, rate_index, channels, static_cast<std::size_t>(packet->size));
      out.insert(out.end(), packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  };

  // Counts samples per channel; a last group lacking a channel is dropped by the division.
  const std::size_t frames = buffer.samples.size() / static_cast<std::size_t>(channels);
  std::int64_t pts = 0;
  for (std::size_t start = 0; start < frames; start += static_cast<std::size_t>(frame_size)) {
    // With 2500 samples per channel and frames of 1024, the starts are 0, 1024 and 2048; the last
    // round has n = 452 and is padded with 572 zeros.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(frame_size), frames - start);
    const bool tail = n < static_cast<std::size_t>(frame_size);
    // The codec may still hold a reference to the frame sent before. This gives the frame a new
    // buffer in that case, so the plane pointers must be fetched after it.
    if (int rc = av_frame_make_writable(frame.get()); rc < 0) return common::fail(failure("encode", rc));
    for (int c = 0; c < channels; ++c) {
      auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
      for (std::size_t i = 0; i < n; ++i)
        plane[i] =
            std::clamp(buffer.samples[(start + i) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)],
                       -1.0f, 1.0f);
      std::fill(plane + n, plane + frame_size, 0.0f);  // the last frame is padded with silence
    }
    // Counted in samples per channel, padding included, so it rises by a full frame even for the
    // tail.
    frame->pts = pts;
    pts += frame_size;
    const std::string_view context = tail ? "tail encode" : "encode";
    if (int rc = avcodec_send_frame(ctx.get(), frame.get()); rc < 0) return common::fail(failure(context, rc));
    if (auto r = receive(context); !r) return r;
  }
  // The null frame switches the codec to draining, after which it takes no more input.
  if (int rc = avcodec_send_frame(ctx.get(), nullptr); rc < 0) return common::fail(failure("drain", rc));
  if (auto r = receive("drain"); !r) return r;

  if (out.empty()) return common::fail(encode_error(kStage, "no AAC frames produced"));
  // The sync word is twelve set bits: the whole first byte and the upper half of the second.
  if (out.size() >= 2 && !(out[0] == 0xFF && out[1] >= 0xF0))
    return common::fail(encode_error(kStage, "output does not start with ADTS sync"));
  ctx.reset();
  return sink.write_all(out);
}

}  // namespace velmora::dozozuva::encode
