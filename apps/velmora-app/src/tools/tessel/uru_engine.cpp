/*
 * Runs the in-process BS-RoFormer engine on one song. The configuration is settled first, then the
 * engine is built from the borrowed model bytes, the song is decoded and separated, and the stems
 * are written together with an instrumental made from the decoded song. That song must therefore
 * stay in memory until writing is done. Each failure returns at once with the text of its step.
 */
#include "tools/tessel/uru_engine.h"

#include <fmt/format.h>

#include "common/log.h"
#include "ovri/quib/music/tessel/engine/bsroformer/engine.h"
#include "ovri/quib/music/tessel/engine/bsroformer/separate.h"
#include "tools/stem_audio/stem_audio.h"
#include "tools/tessel/engine_stems.h"

namespace velmora::app::tools::tessel {

namespace fs = std::filesystem;

namespace {
namespace bsr = ovri::quib::music::tessel::engine::bsroformer;
using common::log::field;
using ovri::quib::music::tessel::engine::fmt_separation_error;
constexpr std::string_view kTarget = "velmora_lib::commands::tools";
// These texts differ from the ONNX engine's ("Sample write: {}" against "Sample write failed:
// {}"), so the two tables cannot be merged without changing error messages.
constexpr velmora::audio::StemWavTexts kTexts{
    .create = "WAV write failed: {}", .sample = "Sample write: {}", .finalize = "WAV finalize: {}", .kind = {}};
}  // namespace

BsRoformerConfig uru_config() {
  // One chunk is a whole number of hops: 588800 / 512 = 1150, about 13.35 seconds at 44100 Hz.
  // parse_model_sizes uses these values as the base for partial overrides.
  return BsRoformerConfig{
      .band_widths = bsr::standard_band_widths(),
      .dim = 256,
      .depth = 12,
      .heads = 8,
      .dim_head = 64,
      .ff_mult = 4,
      .num_stems = 6,
      .time_depth = 1,
      .freq_depth = 1,
      .mask_depth = 2,
      .mask_expansion = 4,
      .n_fft = 2048,
      .hop_length = 512,
      .win_length = 2048,
      .chunk_size = 588800,
      .num_overlap = 2,
      .attn_dropout = 0.1f,
      .ff_dropout = 0.1f,
      .sample_rate = 44100,
      .stereo = true,
  };
}

BsRoformerConfig uru_run_config(const BsRoformerConfig& base, const script::InferenceOptions& options) {
  BsRoformerConfig config = base;
  // An option of 0 counts as not given: with a base of 588800, a request for 0 keeps 588800 and
  // one for 441000 replaces it.
  if (options.chunk_size && *options.chunk_size != 0) config.chunk_size = *options.chunk_size;
  if (options.num_overlap && *options.num_overlap != 0) config.num_overlap = *options.num_overlap;
  return config;
}

common::Result<EngineRunResult> run_uru_engine(const UruRun& run) {
  // Sizes from the input replace the shipped configuration as a whole, and the request's options
  // are applied last, so they win over both.
  const BsRoformerConfig config = uru_run_config(run.sizes.value_or(uru_config()), run.options);
  const std::string precision = run.options.precision.value_or("auto");
  common::log::info(kTarget, "Vavu engine config",
                    {field("chunk_size", config.chunk_size), field("num_overlap", config.num_overlap),
                     field("precision", precision)});

  run.progress("loading_model", 8);
  auto engine = bsr::load_bsroformer_from_bytes(run.model, config, precision);
  if (!engine) return common::fail(fmt::format("native engine load failed: {}", fmt_separation_error(engine.error())));

  run.progress("loading_audio", 12);
  auto audio = stem_audio::decode_audio_file(run.source);
  if (!audio) return common::fail(audio.error());

  run.progress("separating", 20);
  // The engine takes the song at its own rate.
  auto separated = bsr::separate_bsroformer(*engine, audio->samples);
  if (!separated) return common::fail(fmt::format("Separation failed: {}", fmt_separation_error(separated.error())));

  run.progress("saving_stems", 85);
  std::error_code ec;
  fs::create_directories(run.stems_dir, ec);
  if (ec) return common::fail(fmt::format("Failed to create output dir: {}", ec.message()));
  // The decoded samples are interleaved left and right, so ten values make five frames. Passing
  // them as the source makes the instrumental the song minus the vocals instead of a sum of stems.
  const velmora::audio::StemSamples source{.samples = audio->samples,
                                           .channels = 2,
                                           .frames = audio->samples.size() / 2,
                                           .layout = velmora::audio::StemSamples::Layout::Interleaved};
  auto written =
      write_engine_stems(run.stems_dir, separated->stems, &source, audio->sample_rate, 2, kTexts, run.before_write);
  if (!written) return common::fail(written.error());

  run.progress("complete", 100);
  const EngineRunResult result{.stem_count = separated->stems.size() + 1, .duration_ms = separated->duration_ms};
  common::log::info(kTarget, "Vavu separation complete",
                    {field("stems", result.stem_count), field("duration_ms", result.duration_ms)});
  return result;
}

}  // namespace velmora::app::tools::tessel
