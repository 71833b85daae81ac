#include "velmora/dozozuva/engine.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/runtime.h"
#include "encode/file_sink.h"
#include "task_thread.h"
#include "velmora/dozozuva/decode/decoder.h"
#include "velmora/dozozuva/encode/aac_encoder.h"
#include "velmora/dozozuva/encode/flac_encoder.h"
#include "velmora/dozozuva/encode/mp3_encoder.h"
#include "velmora/dozozuva/encode/opus_encoder.h"
#include "velmora/dozozuva/encode/wav_encoder.h"
#include "velmora/dozozuva/engine_error.h"
#include "velmora/dozozuva/pipeline.h"
#include "velmora/dozozuva/tags.h"

namespace velmora::dozozuva {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Path { WholeBuffer, Streaming };

std::string output_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool is_opus_rate(std::uint32_t rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

StageSettings stage_settings(const std::string& ext, const Job& job, std::uint32_t source_rate) {
  StageSettings s;
  s.dither_noise = true;
  if (ext == "wav" || ext == "flac") {
    s.target_rate = job.sample_rate;
    s.dither = true;
    s.dither_bits = job.bit_depth.value_or(16);
  } else if (ext == "mp3" || ext == "aac" || ext == "m4a") {
    s.target_rate = job.sample_rate;
  } else if (ext == "opus") {
    if (job.sample_rate && is_opus_rate(*job.sample_rate)) {
      s.target_rate = job.sample_rate;
    } else if (!is_opus_rate(source_rate)) {
      s.target_rate = 48000;
    }
  }
  return s;
}

common::Result<std::unique_ptr<encode::Encoder>> select_encoder(const std::string& ext, const Job& job, Path path) {
  const bool whole = path == Path::WholeBuffer;
  const unsigned depth = job.bit_depth.value_or(16);
  if (ext == "wav") {
    switch (depth) {
      case 16:
        return std::make_unique<encode::WavEncoder>(encode::WavDepth::Bits16);
      case 24:
        return std::make_unique<encode::WavEncoder>(encode::WavDepth::Bits24);
      case 32:
        return std::make_unique<encode::WavEncoder>(encode::WavDepth::Bits32);
      default:
        return common::fail(output_format_not_supported(whole ? fmt::format("WAV bit depth {} not supported", depth)
                                                              : fmt::format("WAV bit depth {}", depth)));
    }
  }
  if (ext == "flac") {
    if (depth != 16 && depth != 24)
      return common::fail(
          output_format_not_supported(whole ? fmt::format("FLAC bit depth {} not supported (16 or 24)", depth)
                                            : fmt::format("FLAC bit depth {}", depth)));
    return std::make_unique<encode::FlacEncoder>(encode::FlacSettings{.compression_level = 5, .bits24 = depth == 24});
  }
  if (ext == "mp3") {
    return std::make_unique<encode::Mp3Encoder>(job.bitrate_kbps ? encode::Mp3Mode::cbr(*job.bitrate_kbps)
                                                                 : encode::Mp3Mode::vbr());
  }
  if (ext == "aac" || ext == "m4a") return std::make_unique<encode::AacEncoder>(job.bitrate_kbps.value_or(256));
  if (ext == "opus") {
    return std::make_unique<encode::OpusEncoder>(encode::OpusSettings{
        .content = encode::OpusContent::Music, .bitrate_bps = job.bitrate_kbps ? *job.bitrate_kbps * 1000 : 96000});
  }
  return common::fail(
      output_format_not_supported(whole ? fmt::format("{} (supports WAV, MP3, FLAC, AAC, Opus outputs)", ext)
                                        : fmt::format("{} (unsupported)", ext)));
}

Path choose_path(const DozozuvaEngine& engine, const JobInput& input) {
  if (const auto* file = std::get_if<FilePath>(&input)) {
    std::error_code ec;
    const auto size = fs::file_size(file->path, ec);
    if (!ec && size > engine.max_in_memory_bytes) return Path::Streaming;
    auto probe = decode::probe_input(input);
    if (probe && probe->duration_secs > kMaxInMemorySeconds) return Path::Streaming;
    return Path::WholeBuffer;
  }
  if (const auto* bytes = std::get_if<EncodedBytes>(&input))
    return bytes->bytes.size() > engine.max_in_memory_bytes ? Path::Streaming : Path::WholeBuffer;
  const auto& buffer = std::get<SampleBuffer>(input);
  return 4 * static_cast<std::uint64_t>(buffer.samples.size()) > engine.max_in_memory_bytes ? Path::Streaming
                                                                                            : Path::WholeBuffer;
}

// `dither_bits` (1 to 31) is the dither stage left to the WAV encoder, which
// runs it in the pass that packs the samples; other encoders never get one.
common::Result<void> write_output(const fs::path& path, const encode::Encoder& encoder, const SampleBuffer& buffer,
                                  const TagPolicy& policy, std::uint8_t dither_bits) {
  auto sink = encode::FileSink::create(path);
  if (!sink) return common::fail(std::move(sink.error()));
  // WAV files are written as they are made, in pieces, rather than built
  // whole in memory first.
  if (const auto* wav = dynamic_cast<const encode::WavEncoder*>(&encoder)) {
    if (auto r = wav->encode_in_pieces(buffer, *sink, dither_bits); !r) return r;
  } else if (auto r = encoder.encode(buffer, *sink); !r) {
    return r;
  }
  if (auto r = encoder.finish(); !r) return r;
  if (auto r = sink->close(); !r) return r;
  return write_tags(path, buffer.tags, buffer.pictures, policy);
}

common::Result<JobReport> run_job(common::Runtime& runtime, const DozozuvaEngine& engine, Job job) {
  const auto started = Clock::now();
  const Path path = choose_path(engine, job.input);
  if (std::holds_alternative<BytesOutput>(job.output))
    return common::fail(output_format_not_supported("bytes (file outputs only)"));
  if (std::holds_alternative<SampleBufferOutput>(job.output))
    return common::fail(output_format_not_supported("sample_buffer (file outputs only)"));
  const fs::path& output = std::get<FilePath>(job.output).path;
  const std::string ext = output_extension(output);

  bool resampled = false;
  std::unique_ptr<encode::Encoder> encoder;
  SampleBuffer processed;
  std::uint8_t deferred_dither = 0;
  if (path == Path::WholeBuffer) {
    auto decoded = decode::decode_file(job.input);
    if (!decoded) return common::fail(std::move(decoded.error()));
    auto selected = select_encoder(ext, job, path);
    if (!selected) return common::fail(std::move(selected.error()));
    encoder = std::move(*selected);
    StageSettings settings = stage_settings(ext, job, decoded->sample_rate);
    resampled = settings.target_rate && *settings.target_rate != decoded->sample_rate;
    // Dither is the last stage: the WAV encoder runs it with its own pass.
    if (ext == "wav" && settings.dither && settings.dither_noise) {
      deferred_dither = settings.dither_bits;
      settings.dither = false;
    }
    auto result = apply_signal_chain(std::move(*decoded), settings);
    if (!result) return common::fail(std::move(result.error()));
    processed = std::move(*result);
  } else {
    auto stream = decode::decode_stream(runtime, job.input, engine.chunk_frames);
    if (!stream) return common::fail(std::move(stream.error()));
    const StageSettings settings = stage_settings(ext, job, stream->sample_rate);
    resampled = settings.target_rate && *settings.target_rate != stream->sample_rate;
    ChunkStream staged;
    if (!settings.normalize_db) {
      staged.sample_rate = settings.target_rate.value_or(stream->sample_rate);
      staged.channels = stream->channels;
      staged.total_frames = stream->total_frames;
      if (stream->total_frames && settings.target_rate)
        staged.total_frames = static_cast<std::uint64_t>(static_cast<double>(*stream->total_frames) *
                                                         *settings.target_rate / stream->sample_rate);
      staged.tags = stream->tags;
      staged.pictures = stream->pictures;
      auto [sender, receiver] = ChunkChannel::make(kStreamChannelCapacity);
      staged.receiver = std::move(receiver);
      start_stream_task(
          [settings, input = std::move(*stream), frames = engine.chunk_frames, sender = std::move(sender)]() mutable {
            run_stream_stage(settings, std::move(input), frames, std::move(sender));
          });
    } else {
      auto whole = collect_chunk_stream(std::move(*stream));
      if (!whole) return common::fail(std::move(whole.error()));
      auto result = apply_signal_chain(std::move(*whole), settings);
      if (!result) return common::fail(std::move(result.error()));
      staged = buffer_to_chunk_stream(runtime, std::move(*result), engine.chunk_frames);
    }
    auto collected = collect_chunk_stream(std::move(staged));
    if (!collected) return common::fail(std::move(collected.error()));
    processed = std::move(*collected);
    auto selected = select_encoder(ext, job, path);
    if (!selected) return common::fail(std::move(selected.error()));
    encoder = std::move(*selected);
  }

  if (auto written = write_output(output, *encoder, processed, job.tags, deferred_dither); !written)
    return common::fail(std::move(written.error()));

  JobReport report;
  report.output = output.string();
  report.stages.push_back(std::string(decode::kStage));
  if (resampled) report.stages.push_back("dragonbone");
  const unsigned depth = job.bit_depth.value_or(16);
  if (ext == "flac" || (ext == "wav" && (depth == 16 || depth == 24))) report.stages.push_back("dither");
  report.stages.push_back(std::string(encoder->name()));
  report.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return report;
}

}  // namespace

std::size_t job_permits_for(long online_processors) {
  if (online_processors <= 0 || online_processors < 4) return 1;
  return 2;
}

common::Result<std::shared_ptr<const DozozuvaEngine>> new_dozozuva_engine() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return std::make_shared<const DozozuvaEngine>(job_permits_for(n));
}

std::future<common::Result<JobReport>> run_dozozuva_job(common::Runtime& runtime,
                                                        std::shared_ptr<const DozozuvaEngine> engine, Job job) {
  auto promise = std::make_shared<std::promise<common::Result<JobReport>>>();
  auto future = promise->get_future();
  auto semaphore = engine->job_semaphore;
  semaphore->acquire([&runtime, promise, engine = std::move(engine), job = std::make_shared<Job>(std::move(job))](
                         common::Result<JobSemaphore::Permit> permit) mutable {
    if (!permit) {
      promise->set_value(common::fail(std::move(permit.error())));
      return;
    }
    runtime.spawn_blocking([&runtime, promise, engine, job, permit = std::move(*permit)]() mutable {
      common::Result<JobReport> result = [&]() -> common::Result<JobReport> {
        try {
          return run_job(runtime, *engine, std::move(*job));
        } catch (const std::exception& e) {
          return common::fail(internal_error(e.what()));
        }
      }();
      permit.release();
      promise->set_value(std::move(result));
    });
  });
  return future;
}

}  // namespace velmora::dozozuva
