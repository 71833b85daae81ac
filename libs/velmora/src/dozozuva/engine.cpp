/*
 * Runs one audio conversion job from input to finished file. A job waits for a permit, then
 * run_job works on a blocking thread, choosing between holding the whole signal and taking it in
 * chunks. WAV output has shortcuts on both paths that pack and write samples as they arrive; the
 * other cases end in one SampleBuffer that write_output encodes. Whichever way is taken, the audio
 * goes to a hidden file, is tagged there, and is renamed over the output as the last step before
 * the report.
 */
#include "velmora/dozozuva/engine.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "chunk_buffers.h"
#include "common/runtime.h"
#include "common/uuid.h"
#include "decode/pcm_reader.h"
#include "dither_blocks.h"
#include "encode/file_sink.h"
#include "encode/wav_stream.h"
#include "parallel.h"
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

// Decides how the input is decoded, and in select_encoder also the wording of the error messages.
enum class Path { WholeBuffer, Streaming };

// Gives the lowercase text after the last dot, so "Mix.final.WAV" yields "wav". A name with no
// dot, or with its one dot in front as in ".wav", yields an empty string, which select_encoder
// then refuses.
std::string output_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  // The unsigned char parameter matters: tolower is undefined for negative values, which plain
  // char can hold for bytes outside ASCII.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool is_opus_rate(std::uint32_t rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

// Turns the job's wishes into stage settings for the output format. An unset target_rate keeps the
// source rate. An unknown extension is not an error here; select_encoder reports it.
StageSettings stage_settings(const std::string& ext, const Job& job, std::uint32_t source_rate) {
  StageSettings s;
  s.dither_noise = true;
  if (ext == "wav" || ext == "flac") {
    s.target_rate = job.sample_rate;
    s.dither = true;
    // A depth of 32 is passed on as it is and switches the dither off in the WAV writing code,
    // where dithers accepts 1 to 31.
    s.dither_bits = job.bit_depth.value_or(16);
  } else if (ext == "mp3" || ext == "aac" || ext == "m4a") {
    s.target_rate = job.sample_rate;
  } else if (ext == "opus") {
    // A requested rate that Opus does not take is passed over and the source rate decides: with
    // 44100 requested, a 16000 Hz source stays at 16000, while a 44100 Hz source goes to 48000.
    if (job.sample_rate && is_opus_rate(*job.sample_rate)) {
      s.target_rate = job.sample_rate;
    } else if (!is_opus_rate(source_rate)) {
      s.target_rate = 48000;
    }
  }
  return s;
}

// Both paths accept the same formats and depths. The bit depth is looked at for WAV and FLAC
// alone, so an odd depth does not stop an MP3, AAC or Opus job.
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
    // The job gives kilobits and this encoder takes bits per second: 128 becomes 128000, and no
    // wish means 96000.
    return std::make_unique<encode::OpusEncoder>(encode::OpusSettings{
        .content = encode::OpusContent::Music, .bitrate_bps = job.bitrate_kbps ? *job.bitrate_kbps * 1000 : 96000});
  }
  return common::fail(
      output_format_not_supported(whole ? fmt::format("{} (supports WAV, MP3, FLAC, AAC, Opus outputs)", ext)
                                        : fmt::format("{} (unsupported)", ext)));
}

// Sends an input to the streaming path once it is larger than the engine's memory limit; an input
// of exactly the limit stays on the whole-buffer path.
Path choose_path(const DozozuvaEngine& engine, const JobInput& input) {
  if (const auto* file = std::get_if<FilePath>(&input)) {
    std::error_code ec;
    // If the size cannot be read the choice falls to the probe, and if that fails too the
    // whole-buffer path is taken, which leaves the error to the decoding step.
    const auto size = fs::file_size(file->path, ec);
    if (!ec && size > engine.max_in_memory_bytes) return Path::Streaming;
    // Size alone is not enough for a file, because a small compressed one can decode to a very
    // long signal.
    auto probe = decode::probe_input(input);
    if (probe && probe->duration_secs > kMaxInMemorySeconds) return Path::Streaming;
    return Path::WholeBuffer;
  }
  if (const auto* bytes = std::get_if<EncodedBytes>(&input))
    return bytes->bytes.size() > engine.max_in_memory_bytes ? Path::Streaming : Path::WholeBuffer;
  const auto& buffer = std::get<SampleBuffer>(input);
  // Counts 4 bytes for each float sample, so 1000000 samples weigh 4000000 bytes. Widening first
  // keeps the product in 64 bits.
  return 4 * static_cast<std::uint64_t>(buffer.samples.size()) > engine.max_in_memory_bytes ? Path::Streaming
                                                                                            : Path::WholeBuffer;
}

// The same range that WavEncoder::encode_in_pieces tests. Zero is how callers here say that no
// dither is left to do.
bool dithers(std::uint8_t bits) { return bits >= 1 && bits <= 31; }

// Whether the job's output is its input file. Writing while reading would
// overwrite samples not yet read, so such a job holds the whole signal before
// it opens the output.
bool writes_over_input(const JobInput& input, const fs::path& output) {
  const auto* file = std::get_if<FilePath>(&input);
  if (file == nullptr) return false;
  std::error_code ec;
  // Compares the files themselves rather than the spelling of the paths, so links count as the
  // same file. An output that does not exist yet gives an error code and thus false.
  return fs::equivalent(file->path, output, ec) && !ec;
}

// The job's output file under a hidden name beside it
// (".dozozuva-{uuid}-{name}", the same extension, so that the tags of its
// format are written), renamed over the output only once it is whole and
// tagged: a file that stood at the output path stays as it was when the job
// fails, and a process that dies on the way leaves only the hidden file.
class OutputFile {
 public:
  // The hidden file shares the output's directory so that the rename stays within one file system,
  // and the fresh UUID keeps two jobs for the same output apart. For a bare "out.wav" the parent
  // path is empty and the file lands in the working directory.
  explicit OutputFile(fs::path output)
      : output_(std::move(output)),
        temp_(output_.parent_path() /
              (".dozozuva-" + common::Uuid::v4().to_simple_string() + "-" + output_.filename().string())) {}
  // Two copies would both remove the same hidden file, so there is just one owner.
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Covers each early return of run_job. Removing a file that was never created does no harm, and
  // a destructor has nobody to report an error to.
  ~OutputFile() {
    if (placed_) return;
    std::error_code ignored;
    fs::remove(temp_, ignored);
  }

  const fs::path& temp() const { return temp_; }

  // Must come after the file is closed and tagged. On failure placed_ stays false, so the
  // destructor still clears the hidden file away.
  common::Result<void> place() {
    if (::rename(temp_.c_str(), output_.c_str()) != 0) return common::fail(io_error_from_errno(errno));
    placed_ = true;
    return {};
  }

 private:
  fs::path output_;
  fs::path temp_;
  bool placed_ = false;
};

// `dither_bits` (1 to 31) is the dither stage left to the WAV encoder, which
// runs it in the pass that packs the samples; other encoders never get one.
// A file whose audio could not be written completely is removed.
common::Result<void> write_output(const fs::path& path, const encode::Encoder& encoder, const SampleBuffer& buffer,
                                  const TagPolicy& policy, std::uint8_t dither_bits) {
  auto sink = encode::FileSink::create(path);
  if (!sink) return common::fail(std::move(sink.error()));
  auto written = [&]() -> common::Result<void> {
    // WAV files are written as they are made, in pieces, rather than built
    // whole in memory first.
    if (const auto* wav = dynamic_cast<const encode::WavEncoder*>(&encoder)) {
      // The dither bits reach the encoder on this branch alone; the general encode call has no
      // place for them.
      if (auto r = wav->encode_in_pieces(buffer, *sink, dither_bits); !r) return r;
    } else if (auto r = encoder.encode(buffer, *sink); !r) {
      return r;
    }
    // A failure in finish or close counts like a failed write, because the last bytes may not have
    // reached the file before then.
    if (auto r = encoder.finish(); !r) return r;
    return sink->close();
  }();
  if (!written) {
    sink->discard();
    return written;
  }
  // The audio file is closed by now, and write_tags opens it again by its path. If tagging fails
  // the file is left in place here, and the OutputFile in run_job removes it.
  return write_tags(path, buffer.tags, buffer.pictures, policy);
}

// Runs the pieces of a WAV file through `writer` into a new file at `path`:
// claimed in order, packed on helper threads, written in order. The file is
// removed when anything fails.
template <class Piece, class Claim, class Make>
common::Result<void> write_wav_pieces(const fs::path& path, encode::WavStreamWriter& writer,
                                      const encode::WavStreamWriter& empty_form, Claim&& claim, Make&& make) {
  auto sink = encode::FileSink::create(path);
  if (!sink) return common::fail(std::move(sink.error()));
  // Pieces arrive in claim order, which the writer relies on, since it appends bytes without
  // knowing their position.
  auto consume = [&](std::size_t, const Piece& piece) {
    return writer.write(*sink, std::span<const std::uint8_t>(piece.bytes), piece.samples);
  };
  auto written = ordered_stream<Piece, common::Result<void>>(claim, make, consume);
  if (written) {
    // With no piece written the header is the whole file, and empty_form supplies its channels and
    // rate. The swap is possible because claim and make have finished by then.
    if (!writer.started()) writer = empty_form;
    written = writer.finish(*sink);
  }
  if (written) written = sink->close();
  if (!written) sink->discard();
  return written;
}

// Treats whatever is not 16 or 24 as 32, so select_encoder must have refused other depths first,
// as both callers of the WAV shortcuts make sure.
encode::WavDepth wav_depth(unsigned bits) {
  return bits == 16 ? encode::WavDepth::Bits16 : bits == 24 ? encode::WavDepth::Bits24 : encode::WavDepth::Bits32;
}

// The whole-buffer path of a PCM input to WAV, without holding the signal: the
// input is read a piece at a time and each piece dithered (with the noise of
// its place in one pass from the seed), packed and written as it comes. The
// bytes are those of the buffer path.
common::Result<void> convert_pcm_to_wav(decode::PcmReader& reader, const fs::path& output, unsigned bits,
                                        std::uint8_t dither_bits) {
  struct Piece {
    decode::DecodedPiece input;
    std::uint64_t first = 0;  // the index of its first sample in the signal
    std::size_t samples = 0;
    std::vector<std::uint8_t> bytes;
  };
  const encode::WavDepth depth = wav_depth(bits);
  encode::WavStreamWriter writer(depth, reader.channels(), reader.sample_rate());
  std::uint64_t position = 0;
  // Claims run one after another, so position needs no lock. It is noted in the piece because
  // packing may happen later, on another thread.
  auto claim = [&](std::size_t, Piece& piece) {
    if (!reader.read(piece.input)) return false;
    piece.first = position;
    piece.samples = piece.input.samples.size();
    position += piece.samples;
    return true;
  };
  auto make = [&](std::size_t, Piece& piece) {
    piece.bytes.resize(piece.samples * writer.sample_bytes());
    // Each piece makes its own noise. If two pieces of 4096 samples came before, this one skips
    // 8192 and goes on where a single pass would be.
    std::optional<DitherBlocks> noise;
    if (dithers(dither_bits)) {
      noise.emplace(dither_bits, 0);
      noise->skip(piece.first);
    }
    encode::pack_dithered(depth, piece.input.samples.data(), piece.samples, piece.bytes.data(),
                          noise ? &*noise : nullptr);
  };
  // An empty signal gets the format decode_file gives one.
  return write_wav_pieces<Piece>(output, writer, encode::WavStreamWriter(depth, 2, 44100), claim, make);
}

// The end of the streaming path into WAV: the stream's chunks are packed and
// written as they arrive instead of being collected first. With `dither_bits`
// set the dither stage runs here, on every chunk with the noise from the seed
// as the stage task gives it. The first message is awaited before the file
// is made, so that a stream that fails at once leaves none.
common::Result<void> write_stream_as_wav(ChunkStream stream, const fs::path& output, unsigned bits,
                                         std::uint8_t dither_bits, std::size_t chunk_frames) {
  struct Piece {
    std::vector<SampleChunk> chunks;
    std::size_t samples = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<ChunkMessage> held = stream.receiver.recv();
  // Returning here leaves no file behind, as none has been created yet.
  if (held && !*held) return common::fail(std::move(held->error()));
  const encode::WavDepth depth = wav_depth(bits);
  encode::WavStreamWriter writer(depth, stream.channels, stream.sample_rate);
  std::optional<SeedDither> noise;
  // Holds noise for one full chunk, so 4096 frames in 2 channels need 8192 samples. It is built
  // once and then only read, which lets the pieces share it.
  if (dithers(dither_bits)) noise.emplace(dither_bits, chunk_frames * std::max<std::size_t>(1, stream.channels));
  // A piece gathers chunks up to 64 Ki samples (256 KiB).
  constexpr std::size_t kPieceSamples = std::size_t{1} << 16;
  std::optional<common::Error> failed;
  auto claim = [&](std::size_t, Piece& piece) {
    piece.chunks.clear();
    piece.samples = 0;
    // Chunks are not split, so a piece can end up past the limit. With 8192 samples a chunk, eight
    // of them fill it exactly.
    while (piece.samples < kPieceSamples) {
      // Hands out the message awaited before the file was made, then goes on to the channel;
      // without the exchange the first chunk would be lost or repeated.
      std::optional<ChunkMessage> message = held ? std::exchange(held, std::nullopt) : stream.receiver.recv();
      if (!message) break;
      // Returning false merely ends the pieces and looks like a normal end to write_wav_pieces, so
      // the error is kept in failed for the check at the bottom.
      if (!*message) {
        failed = std::move(message->error());
        return false;
      }
      piece.samples += (*message)->samples.size();
      piece.chunks.push_back(std::move(**message));
    }
    return !piece.chunks.empty();
  };
  auto make = [&](std::size_t, Piece& piece) {
    piece.bytes.resize(piece.samples * writer.sample_bytes());
    std::uint8_t* out = piece.bytes.data();
    for (SampleChunk& chunk : piece.chunks) {
      const std::size_t n = chunk.samples.size();
      // The noise starts again at its beginning with each chunk. A chunk longer than the prepared
      // noise gets a generator that likewise starts from the beginning but has no such limit.
      if (noise && n <= noise->size()) {
        encode::pack_dithered(depth, chunk.samples.data(), n, out, *noise);
      } else {
        std::optional<DitherBlocks> blocks;
        if (noise) blocks.emplace(dither_bits, 0);
        encode::pack_dithered(depth, chunk.samples.data(), n, out, blocks ? &*blocks : nullptr);
      }
      out += n * writer.sample_bytes();
      // The buffer is given up as soon as its samples are packed, so nothing after this may read
      // the chunk. Only the packed bytes go on to the writer.
      release_chunk_buffer(std::move(chunk.samples));
    }
  };
  // The writer serves as its own empty form, so an empty stream keeps its own channels and rate.
  auto written = write_wav_pieces<Piece>(output, writer, writer, claim, make);
  // The file was closed as a complete one, though it holds only what came before the failure, so
  // it has to be removed here. A write error takes precedence over the stream's.
  if (written && failed) {
    std::error_code ignored;
    fs::remove(output, ignored);
    return common::fail(std::move(*failed));
  }
  return written;
}

// Builds the stage list from the job's settings, not from a record of what ran; 32-bit WAV is the
// case without dither among WAV and FLAC. The time counts from the start of run_job, so the wait
// for a permit is not in it.
common::Result<JobReport> make_report(const fs::path& output, const std::string& ext, const Job& job, bool resampled,
                                      std::string_view encoder, Clock::time_point started) {
  JobReport report;
  report.output = output.string();
  report.stages.push_back(std::string(decode::kStage));
  if (resampled) report.stages.push_back("dragonbone");
  const unsigned depth = job.bit_depth.value_or(16);
  if (ext == "flac" || (ext == "wav" && (depth == 16 || depth == 24))) report.stages.push_back("dither");
  report.stages.push_back(std::string(encoder));
  report.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return report;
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
  const bool over_input = writes_over_input(job.input, output);
  // Declared ahead of the work so that its destructor clears the hidden file on the returns below
  // that come before place.
  OutputFile file(output);

  bool resampled = false;
  std::unique_ptr<encode::Encoder> encoder;
  SampleBuffer processed;
  // Stays 0 unless the whole-buffer path hands its dither to the WAV encoder, so no signal is
  // dithered twice.
  std::uint8_t deferred_dither = 0;
  if (path == Path::WholeBuffer && ext == "wav" && std::holds_alternative<FilePath>(job.input) && !over_input) {
    // A PCM input that needs no stage but the dither is converted without
    // holding the whole signal.
    const fs::path& input = std::get<FilePath>(job.input).path;
    auto reader = decode::PcmReader::open(input);
    if (!reader) return common::fail(std::move(reader.error()));
    // An open that succeeds without a reader means the input does not suit this shortcut, and the
    // general path below takes it.
    if (*reader) {
      auto selected = select_encoder(ext, job, path);
      if (!selected) return common::fail(std::move(selected.error()));
      const StageSettings settings = stage_settings(ext, job, (*reader)->sample_rate());
      // There is no resampler on this shortcut. A job that changes the rate drops the reader and
      // decodes the input again below.
      if (!settings.target_rate || *settings.target_rate == (*reader)->sample_rate()) {
        TagMap tags;
        std::vector<Picture> pictures;
        // Unreadable tags do not stop the conversion; the file is then tagged from empty ones and
        // the job's policy.
        if (auto read = read_tags(input)) {
          tags = std::move(read->tags);
          pictures = std::move(read->pictures);
        }
        const unsigned bits = job.bit_depth.value_or(16);
        const std::uint8_t dither_bits = settings.dither && settings.dither_noise ? settings.dither_bits : 0;
        if (auto r = convert_pcm_to_wav(**reader, file.temp(), bits, dither_bits); !r)
          return common::fail(std::move(r.error()));
        if (auto r = write_tags(file.temp(), tags, pictures, job.tags); !r) return common::fail(std::move(r.error()));
        if (auto r = file.place(); !r) return common::fail(std::move(r.error()));
        return make_report(output, ext, job, false, (*selected)->name(), started);
      }
    }
  }
  if (path == Path::WholeBuffer) {
    auto decoded = decode::decode_file(job.input);
    if (!decoded) return common::fail(std::move(decoded.error()));
    auto selected = select_encoder(ext, job, path);
    if (!selected) return common::fail(std::move(selected.error()));
    encoder = std::move(*selected);
    StageSettings settings = stage_settings(ext, job, decoded->sample_rate);
    // Asking for the rate the source already has does not count as resampling. This must be read
    // before the decoded buffer is moved into the signal chain.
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
    // This shortcut has no place for a normalize or gain stage, so settings with either go through
    // the stages below.
    if (ext == "wav" && !settings.normalize_db && !settings.gain_db && !over_input) {
      // If no encoder can be had the code falls through, and the selection after the stages
      // returns the error.
      if (auto selected = select_encoder(ext, job, path)) {
        // Straight into the file as the chunks come; the stage task runs only
        // when there is more to do than the dither.
        TagMap tags = stream->tags;
        std::vector<Picture> pictures = stream->pictures;
        ChunkStream staged = std::move(*stream);
        std::uint8_t dither_bits = settings.dither && settings.dither_noise ? settings.dither_bits : 0;
        if (resampled) {
          auto [sender, receiver] = ChunkChannel::make(kStreamChannelCapacity);
          // The decoder's stream becomes the input of the stage task, and staged is refilled with
          // the task's rate, channels and receiver, which are the fields write_stream_as_wav
          // reads.
          ChunkStream input = std::move(staged);
          staged.sample_rate = *settings.target_rate;
          staged.channels = input.channels;
          staged.receiver = std::move(receiver);
          start_stream_task(
              [settings, input = std::move(input), frames = engine.chunk_frames, sender = std::move(sender)]() mutable {
                run_stream_stage(settings, std::move(input), frames, std::move(sender));
              });
          // The task runs with the full settings, dither included, so the writer must not add it
          // again.
          dither_bits = 0;
        }
        const unsigned bits = job.bit_depth.value_or(16);
        if (auto r = write_stream_as_wav(std::move(staged), file.temp(), bits, dither_bits, engine.chunk_frames); !r)
          return common::fail(std::move(r.error()));
        if (auto r = write_tags(file.temp(), tags, pictures, job.tags); !r) return common::fail(std::move(r.error()));
        if (auto r = file.place(); !r) return common::fail(std::move(r.error()));
        return make_report(output, ext, job, resampled, (*selected)->name(), started);
      }
    }
    ChunkStream staged;
    // Normalizing has to know the whole signal before it can change the first sample, so that case
    // collects the stream, runs the chain and cuts the result into chunks again.
    if (!settings.normalize_db) {
      staged.sample_rate = settings.target_rate.value_or(stream->sample_rate);
      staged.channels = stream->channels;
      staged.total_frames = stream->total_frames;
      // Scales the length by the ratio of the rates, dropping any fraction: 441000 frames from
      // 44100 to 48000 Hz become 480000.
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

  if (auto written = write_output(file.temp(), *encoder, processed, job.tags, deferred_dither); !written)
    return common::fail(std::move(written.error()));
  if (auto r = file.place(); !r) return common::fail(std::move(r.error()));
  return make_report(output, ext, job, resampled, encoder->name(), started);
}

}  // namespace

// A failed processor count arrives as a negative number and gives one permit, as do fewer than 4
// processors; 4 and 64 both give two.
std::size_t job_permits_for(long online_processors) {
  if (online_processors <= 0 || online_processors < 4) return 1;
  return 2;
}

common::Result<std::shared_ptr<const DozozuvaEngine>> new_dozozuva_engine() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return std::make_shared<const DozozuvaEngine>(job_permits_for(n));
}

// Returns at once; the outcome, good or bad, comes through the future. The runtime is held by
// reference, so it must outlive the job.
std::future<common::Result<JobReport>> run_dozozuva_job(common::Runtime& runtime,
                                                        std::shared_ptr<const DozozuvaEngine> engine, Job job) {
  auto promise = std::make_shared<std::promise<common::Result<JobReport>>>();
  auto future = promise->get_future();
  // Taken out before the engine pointer is moved into the callback, since acquire is called
  // through it in the same expression.
  auto semaphore = engine->job_semaphore;
  semaphore->acquire([&runtime, promise, engine = std::move(engine), job = std::make_shared<Job>(std::move(job))](
                         common::Result<JobSemaphore::Permit> permit) mutable {
    if (!permit) {
      promise->set_value(common::fail(std::move(permit.error())));
      return;
    }
    // The permit moves into the task, so it is held for as long as the job runs rather than just
    // until the task is queued.
    runtime.spawn_blocking([&runtime, promise, engine, job, permit = std::move(*permit)]() mutable {
      common::Result<JobReport> result = [&]() -> common::Result<JobReport> {
        // An exception becomes an error result here; otherwise the promise would not be set and
        // the permit release below would be skipped.
        try {
          return run_job(runtime, *engine, std::move(*job));
        } catch (const std::exception& e) {
          return common::fail(internal_error(e.what()));
        }
      }();
      // Released before the result is published, so a caller that wakes on the future and starts
      // another job finds this permit already free.
      permit.release();
      promise->set_value(std::move(result));
    });
  });
  return future;
}

}  // namespace velmora::dozozuva
