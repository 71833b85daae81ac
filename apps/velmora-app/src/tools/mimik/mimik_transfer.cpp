/*
 * Renders a song through a RAVE model and writes the result as a mono WAV at the song's own sample
 * rate. mimik_transfer turns a request into a job: it opens the song, checks that the drives
 * answer, opens the model, finds its rate and reserves an output name. run_mimik then decodes,
 * mixes to mono, resamples to the model's rate, renders, resamples back, lowers a peak that is too
 * high and writes the file. The job borrows the opened model from mimik_transfer, which must keep
 * it open until run_mimik returns.
 */
#include "tools/mimik/mimik_transfer.h"

#include <fmt/format.h>

#include <system_error>

#include "common/os_error.h"
#include "common/regular_file.h"
#include "common/utf8.h"
#include "tools/mimik/mimik_audio.h"
#include "tools/mimik/rave_model.h"
#include "tools/mimik/rave_models.h"
#include "tools/output_dirs/move_without_replacing.h"
#include "tools/output_dirs/output_dirs.h"
#include "tools/output_dirs/time_stamp.h"
#include "tools/script/handed_source.h"
#include "tools/script/script_runner.h"
#include "tools/transfer/output_names.h"
#include "tools/transfer/transfer_paths.h"
#include "velmora/audio/audio_decoder.h"
#include "velmora/audio/float_wav_writer.h"

namespace velmora::app::tools::mimik {

namespace {

namespace fs = std::filesystem;

// Zero is refused here because resample_linear divides by both rates, directly or through their
// ratio.
bool valid_rate(std::uint32_t rate) { return rate > 0 && rate <= kMaxSampleRate; }

common::Error invalid_rate(std::uint32_t rate) {
  return common::Error{"invalid", fmt::format("Invalid sample rate: {}", rate)};
}

// The part of the decoder's result that the transfer needs; decode hands it out with at least one
// channel and a rate other than 0.
struct Decoded {
  std::vector<float> samples;  // interleaved
  std::uint32_t channels = 1;
  std::uint32_t sample_rate = 0;
};

// Turns the decoder's failing step into a message of its own, while the code is "decode" for each
// of them. With stop_at_errors set, damaged audio is meant to fail the call instead of giving a
// shortened song.
common::Result<Decoded> decode(const fs::path& source) {
  auto decoded = audio::decode_audio_file(source, {.stop_at_errors = true});
  if (!decoded) {
    const std::string& text = decoded.error().text;
    switch (decoded.error().step) {
      case audio::DecodeStep::Open:
        return common::fail("Failed to open audio file: " + text, "decode");
      case audio::DecodeStep::Probe:
        return common::fail("Unsupported audio format: " + text, "decode");
      case audio::DecodeStep::NoTrack:
        return common::fail("No audio track found", "decode");
      case audio::DecodeStep::Decoder:
        return common::fail("Failed to create decoder: " + text, "decode");
      case audio::DecodeStep::Decode:
        return common::fail("Decode error: " + text, "decode");
      case audio::DecodeStep::Read:
        return common::fail("Error reading packet: " + text, "decode");
    }
  }
  if (decoded->sample_rate == 0) return common::fail("Unknown sample rate", "decode");
  // A channel count of 0 is taken as mono, so the samples are used as they are.
  return Decoded{.samples = std::move(decoded->samples),
                 .channels = decoded->channels == 0 ? 1u : decoded->channels,
                 .sample_rate = decoded->sample_rate};
}

// Writes the whole file under a hidden temporary name, then gives it its own.
common::Result<void> write_mono_wav(const fs::path& output, std::span<const float> samples, std::uint32_t rate) {
  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  if (ec) return common::fail("Failed to create output dir: " + common::os_error_text(ec), "io");
  // The temporary file lies in the output's own folder, so the final move stays within one folder:
  // "a.wav" is first written as ".a.wav.part".
  const fs::path part = output.parent_path() / ("." + output.filename().string() + ".part");
  // The steps sit in a lambda so that a failure in any of them comes out in one place, where the
  // partial file is removed. The writer is a local of the lambda and is gone by then.
  auto written = [&]() -> common::Result<void> {
    auto file = audio::FloatWavWriter::create(part, rate, 1);
    if (!file) return common::fail("Failed to create WAV: " + file.error().message, "io");
    if (auto r = file->write(samples); !r) return common::fail("Failed to write sample: " + r.error().message, "io");
    // The WAV has to be finished before the move, so that the output's name is never given to a
    // file still being written.
    if (auto r = file->finish(); !r) return common::fail("Failed to finalize WAV: " + r.error().message, "io");
    if (auto moved = move_without_replacing(part, output, WithoutLinks::CheckedRename)) {
      return common::fail("Failed to finalize WAV: " + common::os_error_text(moved), "io");
    }
    return {};
  }();
  // The outcome of the removal is ignored: the caller gets the error that stopped the writing.
  if (!written) fs::remove(part, ec);
  return written;
}

}  // namespace

common::Result<common::Json> run_mimik(const MimikJob& job) {
  const auto started = std::chrono::steady_clock::now();
  // The model's rate is known up front and is checked before the costly decoding; the song's rate
  // can be checked only after it.
  if (!valid_rate(job.model_rate)) return common::fail(invalid_rate(job.model_rate));
  // A job without a song path falls back to the name the caller gave.
  auto decoded = decode(job.song.empty() ? fs::path(job.source_path) : job.song);
  if (!decoded) return common::fail(decoded.error());
  const std::uint32_t source_rate = decoded->sample_rate;
  if (!valid_rate(source_rate)) return common::fail(invalid_rate(source_rate));

  std::vector<float> mono =
      decoded->channels > 1 ? mix_to_mono(decoded->samples, decoded->channels) : std::move(decoded->samples);
  // Counted in mono samples at the song's rate, whereas output_samples is counted at the model's
  // rate before resampling back. The two numbers in the reply are therefore not directly
  // comparable when the rates differ.
  const std::uint64_t input_samples = mono.size();
  const auto at_model_rate = resample_linear(mono, source_rate, job.model_rate);
  mono = {};

  // The module is read through the descriptor that was checked, when there is one.
  const fs::path module =
      job.model != nullptr ? fs::path(fmt::format("/proc/self/fd/{}", job.model->fd.get())) : job.model_file;
  auto rendered = run_rave_transfer(module, at_model_rate);
  if (!rendered) return common::fail(rendered.error());
  // The count has to be taken before the render is cleared; both the error text and the reply use
  // it.
  const std::uint64_t output_samples = rendered->size();
  auto result = resample_linear(*rendered, job.model_rate, source_rate);
  rendered->clear();
  // One rendered sample at 48000 Hz for a 24000 Hz song comes to half a sample, truncated to none.
  // An empty render ends here too, so no empty WAV is written.
  if (result.empty()) {
    // Too few samples at the model's rate to make one at the source's.
    return common::fail(
        fmt::format("RAVE inference failed: the output ({} samples at {} Hz) is shorter than one sample at {} Hz",
                    output_samples, job.model_rate, source_rate),
        "inference");
  }
  // Only a peak above 1.0 is scaled, and a quieter result keeps its level. With peak 1.25, a
  // sample of 1.25 becomes 0.95 and one of 0.5 becomes 0.38. The condition also keeps a silent
  // result, with peak 0, away from the division.
  if (const float peak = peak_of(result); peak > 1.0f) result = normalize_peak(result, peak);

  if (auto r = write_mono_wav(job.output, result, source_rate); !r) return common::fail(r.error());

  common::Json reply = common::Json::object();
  // File names on Linux are arbitrary bytes, while JSON text has to be UTF-8.
  reply["outputPath"] = common::lossy_utf8(job.output.string());
  reply["modelName"] = common::lossy_utf8(job.model_file.stem().string());
  reply["sourcePath"] = job.source_path;
  reply["sampleRate"] = source_rate;
  // Covers the work from decoding to the finished file, not the checks made in mimik_transfer
  // before the job.
  reply["durationMs"] = script::whole_ms(std::chrono::steady_clock::now() - started);
  reply["inputSamples"] = input_samples;
  reply["outputSamples"] = output_samples;
  return reply;
}

common::Result<common::Json> mimik_transfer(const script::LookupRoots& roots, const MimikRequest& request) {
  // The song as it was checked: decoded through its link, never by its name
  // again. One that is there but cannot be opened fails when it is decoded.
  using Kind = velmora::fs::store::DriveFileError::Kind;
  auto song = script::HandedSource::open(request.source_path, request.drive_deadline);
  if (!song && song.error().kind == Kind::Missing) {
    return common::fail(fmt::format("Source file not found: {}", request.source_path), "not_found");
  }
  if (!song && song.error().kind == Kind::NoAnswer) return common::fail(song.error().text, "no_answer");
  // The output goes to another folder, perhaps on another drive, so that one is asked as well
  // before anything is written there.
  if (!velmora::fs::store::drive_answers(mimik_output_dir(), request.drive_deadline)) {
    return common::fail(velmora::fs::store::drive_not_responding(request.drive_deadline), "no_answer");
  }
  const fs::path models_root = transfer::find_rave_models_dir(roots);
  // The path is only put together here; a name that is_plain_name refuses is never opened and ends
  // in the same "Model not found" error as a missing file.
  const fs::path model_file = models_root / "rave" / "torchscript" / fmt::format("{}.ts", request.model_name);
  // Only a regular file is a model: a FIFO under the name would hold the load for ever.
  auto model = transfer::is_plain_name(request.model_name) ? common::open_regular_file(model_file)
                                                           : std::unexpected(common::OpenFileError{ENOENT});
  if (!model) {
    return common::fail(
        fmt::format("Model not found: {}. Available models in: {}", request.model_name, models_root.string()),
        "not_found");
  }
  // This rate stands when the listing fails or does not contain the model; neither case is an
  // error.
  std::uint32_t model_rate = 48000;
  if (auto models = list_rave_model_files(models_root)) {
    for (const auto& model : *models) {
      // Inside this loop "model" is the list entry and hides the opened file of the same name.
      if (model.name == request.model_name) {
        model_rate = model.sample_rate;
        break;
      }
    }
  }
  // Checked before the output name is reserved, so a refused rate reserves nothing; run_mimik
  // checks it again for jobs made elsewhere.
  if (!valid_rate(model_rate)) return common::fail(invalid_rate(model_rate));
  // The stamp counts whole seconds, so two requests for one song and model within the same second
  // wish for the same name. That is why the name is reserved and not just used.
  auto output = transfer::reserve_output_path(
      mimik_output_dir() / fmt::format("{}_{}_{}.wav", transfer::source_stem(request.source_path), request.model_name,
                                       local_time_stamp(request.now, StampPrecision::Second)));
  if (!output) return common::fail(output.error());
  // The song, the model and the reservation are locals that live until run_mimik has returned. The
  // job needs this, because it holds a bare pointer to the model and reads the module through its
  // open descriptor.
  return run_mimik({.source_path = request.source_path,
                    .song = song ? song->path() : fs::path(request.source_path),
                    .model_file = model_file,
                    .model = &*model,
                    .output = output->path(),
                    .model_rate = model_rate});
}

}  // namespace velmora::app::tools::mimik
