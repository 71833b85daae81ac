/*
 * Runs a separation from the command line as one straight sequence: read the options, load the
 * model, check the input against it, separate, and write the stems. A failed step prints one
 * message to the error stream and ends the run, so later steps can rely on the earlier results.
 * The sample rate and channel count of the loaded model decide which input is accepted and what
 * rate the stem files state.
 */
#include "sepbench.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "ovri/quib/music/tessel/engine/bsroformer/engine.h"
#include "ovri/quib/music/tessel/engine/bsroformer/separate.h"
#include "ovri/quib/music/tessel/engine/bsroformer/switches.h"
#include "velmora/audio/stem_wav.h"
#include "velmora/audio/wav_reader.h"

namespace velmora::app::sepbench {

namespace bs = ovri::quib::music::tessel::engine::bsroformer;
namespace engine = ovri::quib::music::tessel::engine;
namespace fs = std::filesystem;
namespace audio = velmora::audio;

namespace {

// These texts carry no path; run_sepbench puts the file name in front of them.
constexpr audio::StemWavTexts kStemTexts{
    .create = "cannot create: {}", .sample = "cannot write: {}", .finalize = "cannot finalise: {}", .kind = "io"};

}  // namespace

// The match is exact, so "--input=a.wav" is not found. Whatever follows the name is taken as its
// value, even another option: "--input --cpu" gives "--cpu". A name in last place counts as
// absent.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name) {
  const auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

bool has_flag(std::span<const std::string> args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

namespace {

// Flushed line by line, so the report shows progress during long steps and keeps its order among
// log lines written to the same output.
void line(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// Returns the exit status so that a step can report and leave in one statement.
int fail(const Streams& s, std::string_view message) {
  line(s.err, message);
  return kExitFailure;
}

}  // namespace

int run_sepbench(std::span<const std::string> args, const Streams& s, const bs::BsRoformerConfig* model_config) {
  // Arguments are text: a byte sequence that is not UTF-8 ends the run.
  for (const auto& arg : args) {
    if (!bs::switch_set(arg.c_str())) return fail(s, "Invalid argument: not valid UTF-8");
  }
  const auto input = option_value(args, "--input");
  if (!input) {
    line(s.err, kUsage);
    return kExitUsage;
  }
  const std::string output = option_value(args, "--output").value_or(std::string(kDefaultOutput));
  const std::string model = option_value(args, "--model").value_or(std::string(kDefaultModel));
  const bool cpu = has_flag(args, "--cpu");

  line(s.out, "=== BS-RoFormer Vavu Engine Test ===");
  line(s.out, fmt::format("  Model:  {}", model));
  line(s.out, fmt::format("  Input:  {}", *input));
  line(s.out, fmt::format("  Output: {}", output));

  // Metal does not exist here: the GPU request gets the tensor library's
  // default device, and the loader's log names the device actually used.
  const auto load_started = std::chrono::steady_clock::now();
  bs::ComputeDevice device = bs::ComputeDevice::Cpu;
  if (cpu) {
    line(s.out, "  Compute: CPU");
  } else {
    line(s.out, "  Compute: Metal (auto)");
    // The load clock is already running, so the time spent choosing a device is part of the
    // reported load time.
    device = bs::default_gpu_or_cpu();
  }
  auto loaded = model_config ? bs::load_bsroformer_from_file(model, device, *model_config)
                             : bs::load_bsroformer_from_file(model, device);
  if (!loaded) {
    return fail(s,
                fmt::format("Failed to load BS-RoFormer engine: {}", engine::debug_separation_error(loaded.error())));
  }
  const float load_seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - load_started).count();
  line(s.out, fmt::format("  Loaded in {:.2f}s", load_seconds));

  line(s.out, "");
  line(s.out, "Loading audio...");
  // The layout is probed before the samples are read, so a file that doesn't suit the model is
  // refused without reading its audio.
  auto wav = audio::probe_wav(*input);
  if (!wav) return fail(s, fmt::format("Failed to open WAV: {}", wav.error().message));
  const audio::WavLayout& layout = wav->layout;
  line(s.out, fmt::format("  {}ch, {}Hz, {}", layout.channels, layout.sample_rate,
                          layout.format == audio::SampleFormat::Float ? "Float" : "Int"));
  // The engine takes the input as it is, at the model's rate and channel
  // count, and the stem files are labelled with them: any other input would
  // come out at the wrong speed or with its channels mixed up, so it is
  // refused.
  const auto& config = loaded->config();
  const std::size_t model_channels = config.stereo ? 2 : 1;
  if (layout.sample_rate != config.sample_rate || layout.channels != model_channels) {
    return fail(s, fmt::format("Unsupported input: {} channel(s) at {} Hz; the model separates {} at {} Hz "
                               "(convert the file first)",
                               layout.channels, layout.sample_rate, model_channels == 2 ? "stereo" : "mono",
                               config.sample_rate));
  }
  auto samples = audio::read_wav(*input, audio::WavReadMode::Strict);
  if (!samples) return fail(s, fmt::format("Failed to read WAV samples: {}", samples.error().message));
  const std::size_t frames = samples->frames();
  // The rate has just been matched to the model's, and 441000 frames at 44100 Hz give 10 seconds.
  const float duration = static_cast<float>(frames) / static_cast<float>(layout.sample_rate);
  line(s.out, fmt::format("  {} samples ({:.1f}s)", frames, duration));

  line(s.out, "");
  line(s.out, "Running BS-RoFormer separation...");
  auto result = bs::separate_bsroformer(*loaded, samples->samples);
  if (!result) return fail(s, fmt::format("Separation failed: {}", engine::debug_separation_error(result.error())));

  line(s.out, "");
  line(s.out, "=== Results ===");
  // The engine's own figure, in milliseconds, rather than a clock around the call. Three minutes
  // of audio with 60000 ms reported give 180 / 60, shown as 3.0x realtime.
  const double seconds = static_cast<double>(result->duration_ms) / 1000.0;
  const double rtf = static_cast<double>(duration) / seconds;
  line(s.out, fmt::format("  Time: {:.2f}s ({:.1f}x realtime)", seconds, rtf));

  std::error_code ec;
  // A folder that already exists is no error, and stem files of the same name in it are written
  // again.
  fs::create_directories(output, ec);
  if (ec) return fail(s, fmt::format("Failed to create output folder {}: {}", output, ec.message()));
  for (const auto& stem : result->stems) {
    const fs::path path = fs::path(output) / (stem.name + ".wav");
    // The stem file states the model's rate: the rate of the samples it returns.
    const audio::StemSamples planar{.samples = stem.samples, .channels = stem.channels, .frames = stem.frames};
    // The channel field of a WAV header is 16 bits wide.
    const auto channels = static_cast<std::uint16_t>(stem.channels);
    // The first stem that can't be written ends the run; stems written before it stay in the
    // folder.
    if (auto written = audio::write_stem_wav(path, planar, config.sample_rate, channels, kStemTexts); !written) {
      return fail(s, fmt::format("Failed to write {}: {}", path.string(), written.error().message));
    }
    std::error_code size_ec;
    const auto bytes = fs::file_size(path, size_ec);
    // The size is just for the report, so failing to get it shows 0.0 and does not fail the run.
    // The unit is 1024 * 1024 bytes: 3145728 bytes print as 3.0.
    const double mib = size_ec ? 0.0 : static_cast<double>(bytes) / 1024.0 / 1024.0;
    line(s.out, fmt::format("  {} → {:.1f} MB", stem.name, mib));
  }
  line(s.out, "");
  line(s.out, fmt::format("✓ Done — {} stems in {}", result->stems.size(), output));
  return 0;
}

}  // namespace velmora::app::sepbench
