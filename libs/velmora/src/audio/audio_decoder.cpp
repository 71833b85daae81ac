/*
 * Decodes the best audio stream of a file with FFmpeg into one interleaved float vector, at the
 * stream's own rate and channel layout. Packets of the chosen stream go to the decoder, each frame
 * it gives back is appended through a FloatConverter, and a final empty packet brings out what the
 * decoder still holds. Failures before decoding always end the call with the step that failed;
 * later ones do so only under stop_at_errors, else the samples gathered so far are returned.
 */
#include "velmora/audio/audio_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <memory>

#include "dozozuva/decode/file_input.h"
#include "ffmpeg/handles.h"

namespace velmora::audio {

namespace {

std::unexpected<DecodeFailure> failure(DecodeStep step, std::string text = {}) {
  return std::unexpected(DecodeFailure{step, std::move(text)});
}

// Converts decoded frames to packed floats, in the frame's own layout.
class FloatConverter {
 public:
  // Appends the frame's samples; false when the frame cannot be converted.
  bool append(const AVFrame* frame, std::vector<float>& out) {
    const int channels = frame->ch_layout.nb_channels;
    if (channels <= 0 || frame->nb_samples <= 0) return false;
    // The resampler is kept from frame to frame and rebuilt only when the sample format, rate or
    // layout differs from the frame it was set up for.
    if (!swr_ || frame->format != format_ || frame->sample_rate != rate_ ||
        av_channel_layout_compare(&frame->ch_layout, &layout_) != 0) {
      if (!reset(frame)) return false;
    }
    // Packed output is a single plane, so the new samples lie directly behind the old ones: a
    // stereo frame of 1024 samples per channel adds 2048 floats.
    const std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>(frame->nb_samples) * channels);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + base);
    // Planar audio with more than eight channels has its further plane pointers only in
    // extended_data, not in data.
    const int got = swr_convert(swr_.get(), &dst, frame->nb_samples,
                                const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    if (got < 0) {
      out.resize(base);
      return false;
    }
    // The room was for a full frame; cut it to what was really written, so that no zeros stay
    // between frames.
    out.resize(base + static_cast<std::size_t>(got) * channels);
    return true;
  }
  ~FloatConverter() { av_channel_layout_uninit(&layout_); }

 private:
  bool reset(const AVFrame* frame) {
    av_channel_layout_uninit(&layout_);
    if (av_channel_layout_copy(&layout_, &frame->ch_layout) < 0) return false;
    format_ = frame->format;
    rate_ = frame->sample_rate;
    SwrContext* raw = nullptr;
    // Layout and rate are the same on both sides, so only the sample format changes. A frame
    // without a rate counts as 1 Hz on both sides, which keeps the ratio at one.
    if (swr_alloc_set_opts2(&raw, &layout_, AV_SAMPLE_FMT_FLT, std::max(rate_, 1), &layout_,
                            static_cast<AVSampleFormat>(format_), std::max(rate_, 1), 0, nullptr) < 0) {
      return false;
    }
    swr_.reset(raw);
    return swr_init(swr_.get()) >= 0;
  }

  ffmpeg::ResamplerPtr swr_;
  AVChannelLayout layout_{};
  int format_ = -1;
  int rate_ = -1;
};

// The mask shares a union with other layout data and means something only in native order; other
// orders give 0.
std::uint64_t mask_of(const AVChannelLayout& layout) {
  return layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
}

}  // namespace

std::expected<DecodedFile, DecodeFailure> decode_audio_file(const std::filesystem::path& path,
                                                            const DecodeOptions& options) {
  // Only a regular file, read through the descriptor that was checked: a
  // FIFO fails at once with "not a regular file" instead of holding the open.
  auto input = dozozuva::decode::FileInput::open(path);
  if (!input) {
    if (input.error().step == dozozuva::decode::FileInputError::Step::Open)
      return failure(DecodeStep::Open, input.error().open.text());
    return failure(DecodeStep::Probe, ffmpeg::error_text(input.error().av_code));
  }
  // The context belongs to input, which must therefore outlive every use of format and stream
  // below.
  AVFormatContext* format = (*input)->format();
  const std::uint64_t file_size = (*input)->file_size();
  // Codec parameters of headerless streams (MP3, ADTS) come from their first frames.
  avformat_find_stream_info(format, nullptr);
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return failure(DecodeStep::NoTrack);
  const AVStream* stream = format->streams[index];
  const AVCodecParameters* par = stream->codecpar;

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return failure(DecodeStep::Decoder, ffmpeg::error_text(AVERROR_DECODER_NOT_FOUND));
  ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return failure(DecodeStep::Decoder, ffmpeg::error_text(AVERROR(ENOMEM)));
  if (int rc = avcodec_parameters_to_context(ctx.get(), par); rc < 0)
    return failure(DecodeStep::Decoder, ffmpeg::error_text(rc));
  // Packets carry timestamps in the stream's units, which the decoder cannot learn from the codec
  // parameters.
  ctx->pkt_timebase = stream->time_base;
  if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0)
    return failure(DecodeStep::Decoder, ffmpeg::error_text(rc));

  // These are the container's statements; channels and mask are replaced by those of the first
  // converted frame.
  DecodedFile out;
  out.sample_rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 0;
  out.channels = static_cast<std::uint16_t>(std::max(0, par->ch_layout.nb_channels));
  out.channel_mask = mask_of(par->ch_layout);
  out.bits_per_sample =
      static_cast<std::uint16_t>(par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : par->bits_per_coded_sample);

  // Room for the stated length, but never more than the file's size can
  // hold (a container may claim any length).
  if (stream->duration > 0 && par->sample_rate > 0) {
    // From stream ticks to sample frames: 2000 ticks of 1/1000 s at 48000 Hz are 96000 frames, so
    // 192000 floats in stereo.
    const std::int64_t frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, par->sample_rate});
    const std::uint64_t claimed =
        static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0)) * std::max<std::uint64_t>(out.channels, 1);
    // A file of 1000 bytes reserves at most 64000 floats. This limits only the reservation; the
    // vector still grows if more is decoded.
    const std::uint64_t bound = file_size * 64;
    out.samples.reserve(static_cast<std::size_t>(std::min(claimed, bound)));
  }

  ffmpeg::PacketPtr packet(av_packet_alloc());
  ffmpeg::FramePtr frame(av_frame_alloc());
  FloatConverter convert;
  bool first = true;
  // Decoding failures other than malformed packet data: the first one.
  int decode_error = 0;
  auto note = [&](int rc) {
    // EAGAIN (more input is needed) and EOF (fully drained) are the normal ends of a drain, and a
    // damaged packet is passed over.
    if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF && rc != AVERROR_INVALIDDATA && decode_error == 0) {
      decode_error = rc;
    }
  };
  auto drain = [&] {
    int rc;
    while ((rc = avcodec_receive_frame(ctx.get(), frame.get())) >= 0) {
      // A decoder may give another layout than the header states, such as stereo from a mono AAC
      // header with parametric stereo.
      if (convert.append(frame.get(), out.samples) && first) {
        first = false;
        out.channels = static_cast<std::uint16_t>(frame->ch_layout.nb_channels);
        out.channel_mask = mask_of(frame->ch_layout);
      }
      av_frame_unref(frame.get());
    }
    note(rc);
  };
  int read_rc;
  while ((read_rc = av_read_frame(format, packet.get())) >= 0) {
    if (packet->stream_index == index) {
      const int rc = avcodec_send_packet(ctx.get(), packet.get());
      if (rc >= 0 || rc == AVERROR(EAGAIN)) drain();
      note(rc);
    }
    av_packet_unref(packet.get());
    if (options.stop_at_errors && decode_error != 0)
      return failure(DecodeStep::Decode, ffmpeg::error_text(decode_error));
  }
  // Any end of reading other than end of file means that the rest of the audio is absent.
  if (options.stop_at_errors && read_rc != AVERROR_EOF) return failure(DecodeStep::Read, ffmpeg::error_text(read_rc));
  if (avcodec_send_packet(ctx.get(), nullptr) >= 0) drain();  // frames the decoder still holds
  if (options.stop_at_errors && decode_error != 0) return failure(DecodeStep::Decode, ffmpeg::error_text(decode_error));
  return out;
}

}  // namespace velmora::audio
