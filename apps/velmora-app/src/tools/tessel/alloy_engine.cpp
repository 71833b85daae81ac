/*
 * Runs one separation through an ONNX session built for this call alone: read the configuration,
 * build the session, decode the song, separate it, then hand the stems to write_engine_stems. Each
 * step returns at its first failure, and the output folder is made only once separation has
 * succeeded. Progress is reported before the step it names, so a failed run stops at the stage
 * that failed.
 */
#include "tools/tessel/alloy_engine.h"

#include <fmt/format.h>

#include <limits>

#include "ovri/quib/music/tessel/engine/model/engine_config.h"
#include "ovri/quib/music/tessel/engine/model/separation_engine.h"
#include "tools/stem_audio/stem_audio.h"
#include "tools/tessel/engine_stems.h"

namespace velmora::app::tools::tessel {

namespace fs = std::filesystem;

namespace {
namespace model = ovri::quib::music::tessel::engine::model;
using ovri::quib::music::tessel::engine::fmt_separation_error;
constexpr velmora::audio::StemWavTexts kTexts{.create = "WAV write failed: {}",
                                              .sample = "Sample write failed: {}",
                                              .finalize = "WAV finalize failed: {}",
                                              .kind = {}};
}  // namespace

common::Result<EngineRunResult> run_alloy_engine(const AlloyRun& run) {
  auto config = model::read_engine_config(run.config_file);
  if (!config) return common::fail(fmt::format("Engine load failed: {}", fmt_separation_error(config.error())));
  auto engine = model::load_onnx_engine_from_bytes(run.model, *config, model::ExecutionProvider::Auto);
  if (!engine) return common::fail(fmt::format("Engine load failed: {}", fmt_separation_error(engine.error())));

  run.progress("loading_audio", 10);
  auto audio = stem_audio::decode_audio_file(run.source);
  if (!audio) return common::fail(audio.error());

  run.progress("separating", 20);
  auto separated = model::separate_with_engine(*engine, audio->samples);
  if (!separated) return common::fail(fmt::format("Separation failed: {}", fmt_separation_error(separated.error())));

  run.progress("saving_stems", 80);
  // This second reading supplies only the channel count for the WAV headers; the engine keeps the
  // first. If the file has become unreadable meanwhile, the run ends here, before the folder is
  // made.
  auto written_config = model::read_engine_config(run.config_file);
  if (!written_config) {
    return common::fail(fmt::format("Config load failed: {}", fmt_separation_error(written_config.error())));
  }
  std::error_code ec;
  // An existing folder is no error here, and the error_code overload reports failure without
  // throwing.
  fs::create_directories(run.stems_dir, ec);
  if (ec) return common::fail(fmt::format("Failed to create output dir: {}", ec.message()));
  // The engine ran on the song at its own rate: that is the stems' rate too.
  const auto channels = static_cast<std::uint16_t>(
      std::min<std::size_t>(written_config->audio_channels, std::numeric_limits<std::uint16_t>::max()));
  // The channel count is clamped before the cast because a bare cast would wrap: 70000 becomes
  // 65535 instead of 4464. The null source selects the sum of stems for the instrumental.
  auto written = write_engine_stems(run.stems_dir, separated->stems, nullptr, audio->sample_rate, channels, kTexts,
                                    run.before_write);
  if (!written) return common::fail(written.error());

  run.progress("complete", 100);
  return EngineRunResult{.stem_count = separated->stems.size() + 1, .duration_ms = separated->duration_ms};
}

}  // namespace velmora::app::tools::tessel
