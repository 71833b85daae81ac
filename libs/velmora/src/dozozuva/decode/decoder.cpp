#include "velmora/dozozuva/decode/decoder.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "chunk_buffers.h"
#include "claimed_length.h"
#include "common/runtime.h"
#include "decode/file_input.h"
#include "decode/pcm_reader.h"
#include "ffmpeg/handles.h"
#include "ffmpeg_log.h"
#include "huge_pages.h"
#include "task_thread.h"
#include "velmora/dozozuva/engine_error.h"
#include "velmora/dozozuva/tags.h"

namespace velmora::dozozuva::decode {

namespace {

namespace fs = std::filesystem;

// The text after the last dot of the file name, as written; none when the
// name's only dot is its first character.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct OpenedInput {
  std::unique_ptr<FileInput> input;
  AVStream* stream = nullptr;
  std::int64_t data_start = -1;  // where the reader stood after the header: the samples of PCM containers

  AVFormatContext* format() const { return input->format(); }
};

enum class OpenFailure { Io, Probe, NoTrack };
struct OpenError {
  OpenFailure kind;
  common::OpenFileError open;  // for Io
  int av_code = 0;             // for Probe

  // The engine's io error: the system's text, or "not a regular file".
  common::Error io() const {
    return open.not_regular() ? io_error_text(common::kNotRegularFile) : io_error_from_errno(open.error_number);
  }
};

// Packets of up to 32 KiB for the PCM containers that allow them: an eighth
// of the packets of the default size, each still small enough for the cache.
constexpr int kPcmPacketBytes = 32 * 1024;

// Opens the file through the regular-file check (a FIFO is refused, never
// waited on) and FFmpeg on its descriptor.
std::expected<OpenedInput, OpenError> open_input(const fs::path& path, int max_packet_bytes = kPcmPacketBytes) {
  route_ffmpeg_log();
  auto input = FileInput::open(path, max_packet_bytes);
  if (!input) {
    if (input.error().step == FileInputError::Step::Open)
      return std::unexpected(OpenError{OpenFailure::Io, input.error().open});
    return std::unexpected(OpenError{OpenFailure::Probe, {}, input.error().av_code});
  }
  AVFormatContext* raw = (*input)->format();
  OpenedInput opened{std::move(*input), nullptr, avio_tell(raw->pb)};
  // Codec parameters of headerless streams (MP3, ADTS) come from their first frames.
  avformat_find_stream_info(raw, nullptr);
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    AVStream* s = raw->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->codecpar->codec_id != AV_CODEC_ID_NONE) {
      opened.stream = s;
      break;
    }
  }
  if (!opened.stream) return std::unexpected(OpenError{OpenFailure::NoTrack});
  return opened;
}

common::Error open_error_for_file(const fs::path& path, OpenError e) {
  if (e.kind == OpenFailure::Io) return e.io();
  return input_format_not_supported(extension_of(path).value_or("unknown"));
}

// The failure's text is FFmpeg's own (or says which codec has no decoder).
std::expected<ffmpeg::CodecContextPtr, std::string> open_codec(const AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec)
    return std::unexpected(fmt::format("no decoder for codec {}", avcodec_get_name(stream->codecpar->codec_id)));
  ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return std::unexpected("cannot allocate a decoder");
  if (int rc = avcodec_parameters_to_context(ctx.get(), stream->codecpar); rc < 0)
    return std::unexpected(ffmpeg::error_text(rc));
  ctx->pkt_timebase = stream->time_base;
  if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) return std::unexpected(ffmpeg::error_text(rc));
  return ctx;
}

common::Result<ffmpeg::CodecContextPtr> open_decoder(const AVStream* stream) {
  auto ctx = open_codec(stream);
  if (!ctx) return common::fail(decode_error(kStage, ctx.error()));
  return std::move(*ctx);
}

// Converted a slice at a time into a small local block and appended from
// there, so the list's new room is written once (no zero fill first).
template <class T, class F>
void append_converted(const AVFrame* frame, int channels, bool planar, F convert, std::vector<float>& out) {
  const std::size_t frames = static_cast<std::size_t>(frame->nb_samples);
  const std::size_t width = static_cast<std::size_t>(channels);
  if constexpr (std::is_same_v<T, float>) {
    if (!planar) {
      const float* src = reinterpret_cast<const float*>(frame->extended_data[0]);
      out.insert(out.end(), src, src + frames * width);
      return;
    }
  }
  constexpr std::size_t kSlice = 4096;
  float block[kSlice];
  const std::size_t frames_per_slice = std::max<std::size_t>(1, kSlice / width);
  if (width > kSlice) {  // more channels than a slice holds: one frame at a time, directly
    const std::size_t base = out.size();
    out.resize(base + frames * width);
    for (std::size_t c = 0; c < width; ++c) {
      for (std::size_t i = 0; i < frames; ++i) {
        const T* src = planar ? reinterpret_cast<const T*>(frame->extended_data[c]) + i
                              : reinterpret_cast<const T*>(frame->extended_data[0]) + i * width + c;
        out[base + i * width + c] = convert(*src);
      }
    }
    return;
  }
  for (std::size_t first = 0; first < frames; first += frames_per_slice) {
    const std::size_t n = std::min(frames_per_slice, frames - first);
    if (planar) {
      for (std::size_t c = 0; c < width; ++c) {
        const T* src = reinterpret_cast<const T*>(frame->extended_data[c]) + first;
        for (std::size_t i = 0; i < n; ++i) block[i * width + c] = convert(src[i]);
      }
    } else {
      const T* src = reinterpret_cast<const T*>(frame->extended_data[0]) + first * width;
      for (std::size_t i = 0; i < n * width; ++i) block[i] = convert(src[i]);
    }
    out.insert(out.end(), block, block + n * width);
  }
}

struct BlockFormat {
  std::uint32_t rate = 44100;
  std::uint16_t channels = 2;
  bool converted = false;
};

// Appends one decoded block interleaved as 32-bit floats. Every sample format
// FFmpeg produces is converted: unsigned 8-bit, signed 16/32/64-bit (24-bit
// PCM arrives as 32-bit), 32/64-bit float, packed or planar.
BlockFormat interleave_planes(const AVFrame* frame, std::vector<float>& out) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  if (channels <= 0) return {};
  const bool planar = av_sample_fmt_is_planar(format);
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      append_converted<std::uint8_t>(
          frame, channels, planar, [](std::uint8_t x) { return (static_cast<float>(x) - 128.0f) * 0.0078125f; }, out);
      break;
    case AV_SAMPLE_FMT_S16:
      append_converted<std::int16_t>(
          frame, channels, planar, [](std::int16_t x) { return static_cast<float>(x) / 32767.0f; }, out);
      break;
    case AV_SAMPLE_FMT_S32:
      append_converted<std::int32_t>(
          frame, channels, planar, [](std::int32_t x) { return static_cast<float>(static_cast<double>(x) * 0x1p-31); },
          out);
      break;
    case AV_SAMPLE_FMT_S64:
      append_converted<std::int64_t>(
          frame, channels, planar, [](std::int64_t x) { return static_cast<float>(static_cast<double>(x) * 0x1p-63); },
          out);
      break;
    case AV_SAMPLE_FMT_FLT:
      append_converted<float>(
          frame, channels, planar, [](float x) { return x; }, out);
      break;
    case AV_SAMPLE_FMT_DBL:
      append_converted<double>(
          frame, channels, planar, [](double x) { return static_cast<float>(x); }, out);
      break;
    default:
      return {};
  }
  return BlockFormat{static_cast<std::uint32_t>(frame->sample_rate), static_cast<std::uint16_t>(channels), true};
}

// Reads and decodes every packet of the chosen stream; `on_block` sees each
// converted block. Packet decode errors skip the packet; a read error ends
// decoding like the end of the stream. Returns false when `on_block` asked to stop.
template <class OnBlock>
bool decode_packets(AVFormatContext* format, AVStream* stream, AVCodecContext* codec, std::vector<float>& samples,
                    OnBlock on_block) {
  ffmpeg::PacketPtr packet(av_packet_alloc());
  ffmpeg::FramePtr frame(av_frame_alloc());
  auto drain = [&]() {
    for (;;) {
      int rc = avcodec_receive_frame(codec, frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return true;  // a broken frame is skipped
      BlockFormat block = interleave_planes(frame.get(), samples);
      av_frame_unref(frame.get());
      if (!on_block(block)) return false;
    }
  };
  // 32-bit float PCM stored as the host stores floats is taken straight from
  // the packets, which FFmpeg's decoder would only copy: whole frames, and a
  // packet shorter than one frame is dropped, as that decoder drops it.
  const bool plain_floats = codec->codec_id == AV_CODEC_ID_PCM_F32LE && std::endian::native == std::endian::little &&
                            codec->ch_layout.nb_channels > 0;
  const BlockFormat plain_format{static_cast<std::uint32_t>(codec->sample_rate),
                                 static_cast<std::uint16_t>(codec->ch_layout.nb_channels), true};
  while (av_read_frame(format, packet.get()) >= 0) {
    if (packet->stream_index != stream->index) {
      av_packet_unref(packet.get());
      continue;
    }
    if (plain_floats) {
      const std::size_t width = plain_format.channels;
      const std::size_t frames = static_cast<std::size_t>(packet->size) / (sizeof(float) * width);
      if (frames > 0) {
        const auto* src = reinterpret_cast<const float*>(packet->data);
        samples.insert(samples.end(), src, src + frames * width);
      }
      av_packet_unref(packet.get());
      if (frames > 0 && !on_block(plain_format)) return false;
      continue;
    }
    int rc = avcodec_send_packet(codec, packet.get());
    av_packet_unref(packet.get());
    if (rc < 0 && rc != AVERROR(EAGAIN)) continue;
    if (!drain()) return false;
  }
  // Frames the decoder still holds (codec delay).
  if (avcodec_send_packet(codec, nullptr) >= 0) return drain();
  return true;
}

common::Result<SampleBuffer> decode_path(const fs::path& path) {
  auto opened = open_input(path);
  if (!opened) return common::fail(open_error_for_file(path, std::move(opened.error())));
  auto codec = open_decoder(opened->stream);
  if (!codec) return common::fail(std::move(codec.error()));
  SampleBuffer buffer;
  buffer.sample_rate = 44100;
  buffer.channels = 2;
  const AVStream* st = opened->stream;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->codecpar->sample_rate > 0) {
    // Room for the stated length (plus a little), so a true statement lets
    // the list grow once; a false one costs no more than the cap.
    const int64_t frames = av_rescale_q(st->duration, st->time_base, AVRational{1, st->codecpar->sample_rate});
    if (frames > 0) {
      reserve_claimed(buffer.samples, static_cast<std::uint64_t>(frames) + 4096,
                      static_cast<std::uint64_t>(std::max(1, st->codecpar->ch_layout.nb_channels)));
    }
  }
  {
    const PrefaultAhead prefault(buffer.samples.data(), buffer.samples.capacity() * sizeof(float));
    decode_packets(opened->format(), opened->stream, codec->get(), buffer.samples, [&](const BlockFormat& b) {
      if (b.converted) {
        buffer.sample_rate = b.rate;
        buffer.channels = b.channels;
      }
      return true;
    });
  }
  if (auto tags = read_tags(path)) {
    buffer.tags = std::move(tags->tags);
    buffer.pictures = std::move(tags->pictures);
  }
  return buffer;
}

// Frames of PCM, whose frames all take one block: the bytes from the start
// of the samples to the end of the file (a streamed header states no length)
// over the block size. None for any other codec.
bool is_pcm(const AVCodecParameters* par) {
  return par->codec_id >= AV_CODEC_ID_PCM_S16LE && par->codec_id < AV_CODEC_ID_ADPCM_IMA_QT &&
         av_get_exact_bits_per_sample(par->codec_id) > 0;
}

std::optional<std::uint64_t> pcm_frames(const OpenedInput& opened) {
  const AVCodecParameters* par = opened.stream->codecpar;
  const bool pcm = is_pcm(par);
  const std::uint64_t size = opened.input->file_size();
  if (!pcm || par->block_align <= 0 || opened.data_start < 0 || size <= static_cast<std::uint64_t>(opened.data_start))
    return std::nullopt;
  return (size - static_cast<std::uint64_t>(opened.data_start)) / static_cast<std::uint64_t>(par->block_align);
}

// A length the container states, in frames, for PCM never more than the
// file's bytes after the start of the samples hold: a header may claim any
// size (an RF64 "ds64" of 2^62 bytes), the file's size is what there is.
std::uint64_t held_frames(const OpenedInput& opened, std::uint64_t stated) {
  const auto held = pcm_frames(opened);
  return held ? std::min(stated, *held) : stated;
}

// What to do when neither the container nor the file size gives the length.
enum class Unstated : std::uint8_t { Decode, Unknown };

common::Result<ProbeInfo> probe_path(const fs::path& path, Unstated unstated) {
  auto opened = open_input(path);
  if (!opened) return common::fail(open_error_for_file(path, std::move(opened.error())));
  const AVStream* stream = opened->stream;
  const AVCodecParameters* par = stream->codecpar;
  ProbeInfo info;
  info.container = lower(extension_of(path).value_or("unknown"));
  info.codec = lower(avcodec_get_name(par->codec_id));
  info.sample_rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 44100;
  info.channels = par->ch_layout.nb_channels > 0 ? static_cast<std::uint16_t>(par->ch_layout.nb_channels) : 2;
  const int bits = par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : par->bits_per_coded_sample;
  info.bits_per_sample = static_cast<std::uint8_t>(std::clamp(bits, 0, 255));
  // A stated length: the stream's duration, unless FFmpeg only guessed it
  // from the bit rate.
  const bool stated = stream->duration != AV_NOPTS_VALUE && stream->duration > 0 &&
                      opened->format()->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
  if (stated) {
    const int64_t frames =
        av_rescale_q(stream->duration, stream->time_base, AVRational{1, static_cast<int>(info.sample_rate)});
    info.duration_secs =
        static_cast<double>(held_frames(*opened, static_cast<std::uint64_t>(std::max<int64_t>(frames, 0)))) /
        info.sample_rate;
  } else if (const auto frames = pcm_frames(*opened)) {
    info.duration_secs = static_cast<double>(*frames) / info.sample_rate;
  } else if (unstated == Unstated::Unknown) {
    info.duration_secs = 0.0;
  } else {
    opened->input.reset();
    auto decoded = decode_path(path);
    if (!decoded) return common::fail(std::move(decoded.error()));
    info.duration_secs = decoded->sample_rate == 0 || decoded->channels == 0
                             ? 0.0
                             : static_cast<double>(decoded->samples.size() / decoded->channels) / decoded->sample_rate;
  }
  return info;
}

// The samples of a plain RIFF/WAVE file of 32-bit floats, where the file
// holds them: the one "data" chunk, found by walking the chunks as FFmpeg's
// reader walks them. None when anything is out of the ordinary (another
// "data" chunk, a size field that states no length, a chunk FFmpeg did not
// find the samples in): such files are read through FFmpeg's packets.
struct SampleBytes {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;  // the chunk's end, or the file's when it is cut short
};

std::optional<SampleBytes> wav_float_samples(const OpenedInput& opened) {
  if (std::string_view(opened.format()->iformat->name) != "wav" || opened.data_start < 0) return std::nullopt;
  const int fd = opened.input->descriptor();
  const std::uint64_t size = opened.input->file_size();
  auto read_at = [&](std::uint64_t at, std::uint8_t* to, std::size_t n) {
    return ::pread(fd, to, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  };
  auto u32 = [](const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  };
  std::uint8_t head[12];
  if (!read_at(0, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return std::nullopt;
  // A file of very many chunks is left to FFmpeg rather than walked here.
  constexpr int kMaxChunks = 1024;
  std::optional<SampleBytes> found;
  int chunks = 0;
  for (std::uint64_t at = 12; at + 8 <= size;) {
    if (++chunks > kMaxChunks) return std::nullopt;
    std::uint8_t chunk[8];
    if (!read_at(at, chunk, sizeof chunk)) return std::nullopt;
    const std::uint32_t length = u32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (found || length == 0 || length == 0xFFFFFFFFu || length % 2 != 0) return std::nullopt;
      found = SampleBytes{at + 8, std::min(size, at + 8 + length)};
    }
    at += 8 + std::uint64_t{length} + (length & 1);
  }
  if (!found || found->begin != static_cast<std::uint64_t>(opened.data_start)) return std::nullopt;
  return found;
}

// Sends the samples of a plain float WAV file as the stream's chunks, each
// read from the file straight into the chunk's list: the chunks FFmpeg's
// packets would give. False when the receiver is gone.
bool send_file_chunks(const OpenedInput& opened, SampleBytes bytes, std::uint32_t rate, std::uint16_t channels,
                      std::size_t chunk_frames, ChunkChannel::Sender& sender) {
  const std::size_t frame_bytes = sizeof(float) * channels;
  for (;;) {
    const std::size_t frames =
        static_cast<std::size_t>(std::min<std::uint64_t>((bytes.end - bytes.begin) / frame_bytes, chunk_frames));
    std::vector<float> part = take_chunk_buffer();
    part.resize(frames * channels);
    const ssize_t got = frames == 0 ? 0
                                    : ::pread(opened.input->descriptor(), part.data(), frames * frame_bytes,
                                              static_cast<off_t>(bytes.begin));
    const std::size_t whole = got > 0 ? static_cast<std::size_t>(got) / frame_bytes : 0;
    // A read that fails or comes up short ends the samples there.
    const bool last = whole < chunk_frames;
    part.resize(whole * channels);
    bytes.begin += whole * frame_bytes;
    SampleChunk chunk{.samples = std::move(part), .sample_rate = rate, .channels = channels, .last = last};
    if (!sender.send(std::move(chunk))) return false;
    if (last) return true;
  }
}

void run_stream_decoder(fs::path path, ChunkChannel::Sender sender, std::size_t chunk_frames) {
  auto opened = open_input(path);
  if (!opened) {
    switch (opened.error().kind) {
      case OpenFailure::Io:
        sender.send(common::fail(opened.error().io()));
        break;
      case OpenFailure::Probe:
        sender.send(common::fail(decode_error(kStage, ffmpeg::error_text(opened.error().av_code))));
        break;
      case OpenFailure::NoTrack:
        sender.send(common::fail(input_format_not_supported("no audio track")));
        break;
    }
    return;
  }
  auto codec = open_decoder(opened->stream);
  if (!codec) {
    sender.send(common::fail(std::move(codec.error())));
    return;
  }
  const AVCodecContext* ctx = codec->get();
  if (ctx->codec_id == AV_CODEC_ID_PCM_F32LE && std::endian::native == std::endian::little && chunk_frames > 0 &&
      ctx->sample_rate > 0 && ctx->ch_layout.nb_channels > 0 && ctx->ch_layout.nb_channels <= 0xFFFF) {
    if (const auto bytes = wav_float_samples(*opened)) {
      send_file_chunks(*opened, *bytes, static_cast<std::uint32_t>(ctx->sample_rate),
                       static_cast<std::uint16_t>(ctx->ch_layout.nb_channels), chunk_frames, sender);
      return;
    }
  }
  std::vector<float> pending;
  std::uint32_t rate = 44100;
  std::uint16_t channels = 2;
  const bool finished =
      decode_packets(opened->format(), opened->stream, codec->get(), pending, [&](const BlockFormat& b) {
        rate = b.rate;
        channels = b.channels;
        const std::size_t step = std::max<std::size_t>(1, chunk_frames * channels);
        std::size_t sent = 0;
        if (pending.size() == step) {
          // Exactly one chunk (the usual case for WAV packets): the list
          // itself goes on, nothing is copied.
          SampleChunk chunk{.samples = std::exchange(pending, take_chunk_buffer()),
                            .sample_rate = rate,
                            .channels = channels,
                            .last = false};
          return sender.send(std::move(chunk));
        }
        while (pending.size() - sent >= step) {
          std::vector<float> part = take_chunk_buffer();
          part.assign(pending.begin() + static_cast<std::ptrdiff_t>(sent),
                      pending.begin() + static_cast<std::ptrdiff_t>(sent + step));
          SampleChunk chunk{.samples = std::move(part), .sample_rate = rate, .channels = channels, .last = false};
          if (!sender.send(std::move(chunk))) return false;
          sent += step;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(sent));
        return true;
      });
  if (!finished) return;
  sender.send(SampleChunk{.samples = std::move(pending), .sample_rate = rate, .channels = channels, .last = true});
}

}  // namespace

common::Result<ProbeInfo> probe_input(const JobInput& input) {
  if (const auto* file = std::get_if<FilePath>(&input)) return probe_path(file->path, Unstated::Decode);
  if (std::holds_alternative<EncodedBytes>(input))
    return common::fail(input_format_not_supported("bytes (probe without file path not yet supported)"));
  return common::fail(input_format_not_supported("sample_buffer"));
}

common::Result<ProbeInfo> probe_headers(const std::filesystem::path& path) {
  return probe_path(path, Unstated::Unknown);
}

common::Result<SampleBuffer> decode_file(const JobInput& input) {
  if (const auto* file = std::get_if<FilePath>(&input)) return decode_path(file->path);
  if (std::holds_alternative<EncodedBytes>(input))
    return common::fail(input_format_not_supported("bytes (decode not yet supported)"));
  return std::get<SampleBuffer>(input);
}

common::Result<ChunkStream> decode_stream(common::Runtime& runtime, const JobInput& input, std::size_t chunk_frames) {
  if (std::holds_alternative<EncodedBytes>(input))
    return common::fail(input_format_not_supported("bytes (streaming decode not yet supported)"));
  if (const auto* buffer = std::get_if<SampleBuffer>(&input))
    return buffer_to_chunk_stream(runtime, *buffer, chunk_frames);
  const fs::path& path = std::get<FilePath>(input).path;
  auto info = probe_path(path, Unstated::Decode);
  if (!info) return common::fail(std::move(info.error()));
  ChunkStream stream;
  if (auto tags = read_tags(path)) {
    stream.tags = std::move(tags->tags);
    stream.pictures = std::move(tags->pictures);
  }
  stream.sample_rate = info->sample_rate;
  stream.channels = info->channels;
  if (info->duration_secs > 0)
    stream.total_frames = static_cast<std::uint64_t>(info->duration_secs * static_cast<double>(info->sample_rate));
  auto [sender, receiver] = ChunkChannel::make(kStreamChannelCapacity);
  stream.receiver = std::move(receiver);
  start_stream_task([path, sender = std::move(sender), chunk_frames]() mutable {
    run_stream_decoder(path, std::move(sender), chunk_frames);
  });
  return stream;
}

// Pieces of about 64 Ki samples, gathered from packets of the usual size
// into the piece's own list, which later pieces reuse.
constexpr std::size_t kPieceSamples = std::size_t{1} << 16;

struct PcmReader::Impl {
  OpenedInput opened;
  ffmpeg::CodecContextPtr codec;
  ffmpeg::FramePtr frame{av_frame_alloc()};
  bool plain_floats = false;
  bool ended = false;
  // Float samples read straight from the file into the pieces.
  std::optional<SampleBytes> direct;
  std::uint64_t next = 0;  // the next byte to read there

  // Converts the frames the decoder holds into `out`.
  void drain(std::vector<float>& out) {
    while (avcodec_receive_frame(codec.get(), frame.get()) >= 0) {
      interleave_planes(frame.get(), out);
      av_frame_unref(frame.get());
    }
  }
};

common::Result<std::unique_ptr<PcmReader>> PcmReader::open(const fs::path& path) {
  auto opened = open_input(path);
  if (!opened) return common::fail(open_error_for_file(path, std::move(opened.error())));
  auto codec = open_decoder(opened->stream);
  if (!codec) return common::fail(std::move(codec.error()));
  const AVCodecContext* ctx = codec->get();
  if (!is_pcm(opened->stream->codecpar) || ctx->sample_rate <= 0 || ctx->ch_layout.nb_channels <= 0 ||
      ctx->ch_layout.nb_channels > 0xFFFF)
    return std::unique_ptr<PcmReader>();
  auto impl = std::make_unique<Impl>();
  impl->opened = std::move(*opened);
  impl->codec = std::move(*codec);
  // As decode_file takes them: straight from the packets.
  impl->plain_floats = ctx->codec_id == AV_CODEC_ID_PCM_F32LE && std::endian::native == std::endian::little;
  if (impl->plain_floats) {
    impl->direct = wav_float_samples(impl->opened);
    if (impl->direct) impl->next = impl->direct->begin;
  }
  if (!impl->frame) return common::fail(decode_error(kStage, "cannot allocate a frame"));
  return std::unique_ptr<PcmReader>(new PcmReader(std::move(impl)));
}

PcmReader::PcmReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PcmReader::~PcmReader() = default;

std::uint32_t PcmReader::sample_rate() const { return static_cast<std::uint32_t>(impl_->codec->sample_rate); }
std::uint16_t PcmReader::channels() const { return static_cast<std::uint16_t>(impl_->codec->ch_layout.nb_channels); }

bool PcmReader::read(DecodedPiece& piece) {
  Impl& d = *impl_;
  if (d.direct) {
    // Whole frames, as FFmpeg's packets give them; a read that fails or
    // comes up short ends the samples there.
    const std::size_t frame_bytes = sizeof(float) * channels();
    const std::uint64_t left = (d.direct->end - d.next) / frame_bytes * frame_bytes;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(left, kPieceSamples * sizeof(float) / frame_bytes * frame_bytes));
    piece.converted.resize(want / sizeof(float));
    const ssize_t got =
        want == 0 ? 0 : ::pread(d.opened.input->descriptor(), piece.converted.data(), want, static_cast<off_t>(d.next));
    const std::size_t whole = got > 0 ? static_cast<std::size_t>(got) / frame_bytes * frame_bytes : 0;
    if (whole < want) d.direct->end = d.next;  // nothing more after a short read
    d.next += whole;
    piece.converted.resize(whole / sizeof(float));
    piece.samples = piece.converted;
    return whole > 0;
  }
  piece.converted.clear();
  if (!piece.packet) piece.packet.reset(av_packet_alloc());
  if (!piece.packet) return false;
  AVPacket* packet = piece.packet.get();
  const std::size_t width = channels();
  while (!d.ended && piece.converted.size() < kPieceSamples) {
    if (av_read_frame(d.opened.format(), packet) < 0) {
      d.ended = true;
      // Frames the decoder still holds.
      if (!d.plain_floats && avcodec_send_packet(d.codec.get(), nullptr) >= 0) d.drain(piece.converted);
      break;
    }
    if (packet->stream_index != d.opened.stream->index) {
      av_packet_unref(packet);
      continue;
    }
    if (d.plain_floats) {
      // Whole frames; a packet shorter than one frame is dropped, as
      // decode_file drops it.
      const std::size_t frames = static_cast<std::size_t>(packet->size) / (sizeof(float) * width);
      const auto* src = reinterpret_cast<const float*>(packet->data);
      piece.converted.insert(piece.converted.end(), src, src + frames * width);
      av_packet_unref(packet);
      continue;
    }
    const int rc = avcodec_send_packet(d.codec.get(), packet);
    av_packet_unref(packet);
    if (rc < 0 && rc != AVERROR(EAGAIN)) continue;
    d.drain(piece.converted);
  }
  piece.samples = piece.converted;
  return !piece.converted.empty();
}

struct TrackDecoder::Impl {
  std::unique_ptr<FileInput> input;
  AVStream* stream = nullptr;
  ffmpeg::CodecContextPtr codec;
  TrackParams params;
};

std::expected<TrackDecoder, TrackOpenError> TrackDecoder::open(const std::filesystem::path& path) {
  auto opened = open_input(path, 0);
  if (!opened) {
    switch (opened.error().kind) {
      case OpenFailure::Io:
        return std::unexpected(TrackOpenError{TrackOpenStep::Open, opened.error().open.text()});
      case OpenFailure::Probe:
        return std::unexpected(TrackOpenError{TrackOpenStep::Probe, ffmpeg::error_text(opened.error().av_code)});
      case OpenFailure::NoTrack:
        return std::unexpected(TrackOpenError{TrackOpenStep::NoTrack, {}});
    }
  }
  auto codec = open_codec(opened->stream);
  if (!codec) return std::unexpected(TrackOpenError{TrackOpenStep::Decoder, std::move(codec.error())});

  auto impl = std::make_unique<Impl>();
  const AVCodecParameters* par = opened->stream->codecpar;
  TrackParams& params = impl->params;
  params.sample_rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 0;
  params.channels = par->ch_layout.nb_channels > 0 ? static_cast<std::uint16_t>(par->ch_layout.nb_channels) : 0;
  const int bits = par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : par->bits_per_coded_sample;
  params.bits_per_sample = static_cast<std::uint16_t>(std::clamp(bits, 0, 0xFFFF));
  if (par->sample_rate > 0) {
    const AVRational per_frame{1, par->sample_rate};
    const AVFormatContext* format = opened->format();
    if (opened->stream->duration != AV_NOPTS_VALUE && opened->stream->duration > 0) {
      params.frames =
          static_cast<std::uint64_t>(av_rescale_q(opened->stream->duration, opened->stream->time_base, per_frame));
    } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
      params.frames = static_cast<std::uint64_t>(av_rescale_q(format->duration, AV_TIME_BASE_Q, per_frame));
    }
  }
  if (params.frames) params.frames = held_frames(*opened, *params.frames);
  impl->input = std::move(opened->input);
  impl->stream = opened->stream;
  impl->codec = std::move(*codec);
  return TrackDecoder(std::move(impl));
}

TrackDecoder::TrackDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrackDecoder::TrackDecoder(TrackDecoder&&) noexcept = default;
TrackDecoder& TrackDecoder::operator=(TrackDecoder&&) noexcept = default;
TrackDecoder::~TrackDecoder() = default;

const TrackParams& TrackDecoder::params() const { return impl_->params; }

void TrackDecoder::decode(const BlockFn& on_block) {
  std::vector<float> block;
  decode_packets(impl_->input->format(), impl_->stream, impl_->codec.get(), block, [&](const BlockFormat& b) {
    bool go = true;
    if (b.converted && !block.empty()) go = on_block(std::span<const float>(block), b.rate, b.channels);
    block.clear();
    return go;
  });
}

}  // namespace velmora::dozozuva::decode
