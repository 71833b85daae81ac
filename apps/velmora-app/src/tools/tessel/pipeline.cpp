/*
 * Takes a separation request from its tier and backend to a finished result. run_tessel_pipeline
 * first arms the wipe of the model bytes, then looks up the engine, checks that the model came in
 * the form that engine needs, reports the choice and runs one engine body. Scripts get a model
 * path, in-process engines get decrypted bytes, and the two libtorch networks share one template
 * that resamples around the separation. The bodies all answer with an EngineRunResult, which is
 * combined with the table entry at the end. Size overrides are parsed separately and reach the
 * engines through the input.
 */
#include "tools/tessel/pipeline.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <span>
#include <utility>
#include <variant>

#include "common/cancelled.h"
#include "common/json.h"
#include "common/log.h"
#include "common/read_file.h"
#include "ovri/quib/music/tessel/core/tessel_core.h"
#include "ovri/quib/music/tessel/lite/tessel_lite.h"
#include "tools/marlwind/marlwind.h"
#include "tools/separation_run/tiers.h"
#include "tools/stem_audio/stem_audio.h"
#include "tools/tessel/alloy_engine.h"
#include "tools/tessel/keymaps.h"
#include "tools/tessel_core_proteus/tessel_core_proteus.h"

namespace velmora::app::tools::tessel {

namespace fs = std::filesystem;

namespace {

namespace ts = ovri::quib::music::tessel;
using common::log::field;
using ovri::quib_vespat::SecureBuffer;

constexpr std::string_view kTarget = "velmora_lib::commands::tools";

using separation_run::EngineWork;
using Work = EngineWork;

// This decides which form of model is demanded, whether a Python path is required and when
// before_write is called. A new script engine must be added here as well as to the switch.
bool is_script(Work work) { return work == Work::MarlwindScript || work == Work::CoreScript; }

// The span borrows the buffer's memory, so it must not be used once the buffer is reassigned, as
// run_libtorch does after loading.
std::span<const std::byte> bytes_of(const SecureBuffer& buffer) {
  return std::as_bytes(std::span<const std::uint8_t>(buffer.data(), buffer.size()));
}

// Wipes the decrypted model bytes (length, then capacity) when the run ends,
// whatever the road.
struct WipeOnExit {
  // Null when the model came as a path, in which case there is nothing to wipe.
  SecureBuffer* buffer = nullptr;
  ~WipeOnExit() {
    if (buffer != nullptr) ovri::quib_vespat::zeroize_bytes(*buffer);
  }
};

using Done = common::Result<EngineRunResult>;

script::TesselScriptRun script_run(const PipelineInput& in, const fs::path& model_file,
                                   const progress::ProgressCallback& progress) {
  // The Python path is dereferenced without a test: run_tessel_pipeline has already refused script
  // engines that lack one.
  return {.python = *in.proteus_python,
          .input_audio = in.source,
          .output_dir = in.stems_dir,
          .model_file = model_file,
          .keys = in.keys,
          .progress = progress,
          .options = in.options,
          .roots = in.roots};
}

Done run_marlwind(const PipelineInput& in, const fs::path& model_file, const progress::ProgressCallback& progress) {
  auto engine = marlwind::resolve_marlwind_engine("mdx23c-vocals", in.roots);
  if (!engine) return common::fail(fmt::format("Model dir resolution failed: {}", engine.error().message));
  fs::path config = engine->model_dir / "config.yaml";
  // config.yaml is preferred when present. The second name is not looked up here, so if both are
  // absent this path is still passed on.
  if (!script::exists_at(in.roots, config)) config = engine->model_dir / "mdx23c-vocals.yaml";
  auto result = marlwind::run_marlwind_quib(
      {.run = script_run(in, model_file, progress), .config_file = config, .model_type = engine->model_type});
  if (!result) return common::fail(result.error());
  return EngineRunResult{.stem_count = result->stems.size(), .duration_ms = result->duration_ms};
}

Done run_core_script(const PipelineInput& in, const fs::path& model_file, const progress::ProgressCallback& progress) {
  auto result = tessel_core_proteus::run_tessel_core_proteus(script_run(in, model_file, progress));
  if (!result) return common::fail(result.error());
  return EngineRunResult{.stem_count = result->stems.size(), .duration_ms = result->duration_ms};
}

Done run_alloy(const PipelineInput& in, SecureBuffer& model, const progress::ProgressCallback& progress) {
  // The candidates are relative paths, looked for under the input's lookup roots. Finding none
  // ends the run before any progress stage of the engine.
  auto config =
      script::first_existing(in.roots, {"../../../models/onnx/mdx23c-vocals.json", "models/onnx/mdx23c-vocals.json"});
  if (!config) return common::fail("legacy format config JSON not found");
  return run_alloy_engine({.source = in.source,
                           .stems_dir = in.stems_dir,
                           .model = bytes_of(model),
                           .config_file = *config,
                           .progress = progress,
                           .before_write = in.before_write});
}

// Tessel Lite or Tessel Core on libtorch: the song at 44100 Hz in, the stems
// back at the song's rate.
template <class Model, class Load, class Separate>
Done run_libtorch(const PipelineInput& in, SecureBuffer& bytes, ts::Device device,
                  common::Result<std::vector<std::string>> keymap, Load load, Separate separate,
                  const progress::ProgressCallback& progress) {
  // The keymap arrives as an unchecked result so that both networks share this error path, and its
  // failure gets the same prefix as a failed load.
  if (!keymap) return common::fail(fmt::format("native engine load failed: {}", keymap.error().message));
  common::Result<Model> model = load(bytes_of(bytes), device, *keymap);
  // The network holds its own copy of the weights now: the plaintext is wiped
  // and its memory handed back, so it is not resident beside the network for
  // the whole separation.
  bytes = SecureBuffer{};
  // Tested only after the buffer was emptied, so a failed load gives up the plaintext as well.
  // WipeOnExit still holds a valid pointer then, to an empty buffer.
  if (!model) return common::fail(fmt::format("native engine load failed: {}", model.error().message));

  progress("loading_audio", 10);
  auto audio = stem_audio::decode_audio_file(in.source);
  if (!audio) return common::fail(audio.error());
  // Kept for the way back: a 48000 Hz song is resampled to 44100 Hz for the network and its stems
  // return to 48000 Hz, while a 44100 Hz song skips both conversions.
  const std::uint32_t rate = audio->sample_rate;
  std::vector<float> samples;
  if (rate != stem_audio::kEngineRate) {
    progress("resampling_input", 15);
    common::log::info(kTarget, "Resampling input to model native rate",
                      {field("from", rate), field("to", stem_audio::kEngineRate)});
    auto resampled = stem_audio::resample_stereo(audio->samples, rate, stem_audio::kEngineRate);
    if (!resampled) return common::fail(resampled.error());
    samples = std::move(*resampled);
  } else {
    samples = std::move(audio->samples);
  }
  audio->samples = {};

  progress("separating", 20);
  auto separated = separate(*model, samples, ts::SeparateParams{.on_progress = progress, .cancel = in.cancel});
  if (!separated) {
    // Cancellation is passed on without the prefix, so that callers can still recognise its kind
    // and exact text.
    if (common::is_cancelled(separated.error())) return common::fail(separated.error());
    return common::fail(fmt::format("separation failed: {}", separated.error().message));
  }
  samples = {};
  std::vector<stem_audio::StemAudio> stems;
  stems.reserve(separated->stems.size());
  // Names and samples are moved out, so from here on only the elapsed time may be read from
  // `separated`; the stems live in `stems`.
  for (auto& stem : separated->stems) stems.push_back({std::move(stem.name), std::move(stem.samples)});
  if (rate != stem_audio::kEngineRate) {
    progress("resampling_stems", 80);
    common::log::info(kTarget, "Resampling stems back to source rate",
                      {field("from", stem_audio::kEngineRate), field("to", rate)});
    auto back = stem_audio::resample_stems(std::move(stems), rate);
    if (!back) return common::fail(back.error());
    stems = std::move(*back);
  }
  progress("saving_stems", 85);
  // The files carry the song's rate, so this must come after the stems have been resampled back.
  if (auto written = stem_audio::write_stems(stems, in.stems_dir, rate, in.before_write); !written) {
    return common::fail(written.error());
  }
  progress("complete", 100);
  return EngineRunResult{.stem_count = stems.size() + 1, .duration_ms = separated->elapsed_ms};
}

}  // namespace

common::Result<ModelSizes> parse_model_sizes(std::string_view json_text) {
  const auto parsed = common::json::parse(json_text);
  if (!parsed || !parsed->is_object()) return common::fail("Invalid model sizes: not a JSON object");
  const common::Json& sizes = *parsed;
  // A positive integer under `key` of `group`, if any.
  auto read = [&](const char* group, const char* key) -> common::Result<std::optional<std::size_t>> {
    auto g = sizes.find(group);
    // A missing group or key is not an error: the empty optional tells the caller to keep its
    // default.
    if (g == sizes.end()) return std::nullopt;
    auto it = g->find(key);
    if (it == g->end()) return std::nullopt;
    // Negative numbers, fractions and strings fail the type test, and 0 fails the value test. A
    // depth of 0 under tessel_core gives "Invalid model sizes: tessel_core.depth must be a
    // positive integer".
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0) {
      return common::fail(fmt::format("Invalid model sizes: {}.{} must be a positive integer", group, key));
    }
    return it->get<std::size_t>();
  };
  ModelSizes out;
  // The configuration is set only when the group exists, and it starts from the shipped one:
  // {"uru": {"depth": 2}} changes the depth to 2 and leaves dim at 256. Without the group `uru`
  // stays empty and run_uru_engine falls back to uru_config itself.
  if (sizes.contains("uru")) {
    BsRoformerConfig config = uru_config();
    for (auto [key, member] :
         {std::pair{"dim", &BsRoformerConfig::dim}, std::pair{"depth", &BsRoformerConfig::depth},
          std::pair{"heads", &BsRoformerConfig::heads}, std::pair{"dim_head", &BsRoformerConfig::dim_head},
          std::pair{"ff_mult", &BsRoformerConfig::ff_mult},
          std::pair{"mask_expansion", &BsRoformerConfig::mask_expansion}}) {
      auto value = read("uru", key);
      if (!value) return common::fail(value.error());
      // The first star unwraps the result and the second the optional, so an absent key leaves the
      // shipped value untouched.
      if (*value) config.*member = **value;
    }
    out.uru = config;
  }
  for (auto [key, member] :
       {std::pair{"depth", &ModelSizes::core_depth}, std::pair{"heads", &ModelSizes::core_heads},
        std::pair{"dim_head", &ModelSizes::core_dim_head}, std::pair{"chunk_size", &ModelSizes::core_chunk_size}}) {
    auto value = read("tessel_core", key);
    if (!value) return common::fail(value.error());
    // Here the optional itself is stored, empty or not, because the defaults are known only once
    // the Tessel Core weights are loaded.
    out.*member = *value;
  }
  return out;
}

common::Result<std::shared_ptr<const ModelSizes>> model_sizes_from_environment() {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* file = std::getenv(std::string(kModelSizesSetting).c_str());
  if (file == nullptr || *file == '\0') return nullptr;
  const auto text = common::read_file(file);
  if (!text) return common::fail(fmt::format("cannot read {}: {}", file, text.error().message));
  auto sizes = parse_model_sizes(*text);
  if (!sizes) return common::fail(sizes.error());
  common::log::info(kTarget, "in-process engines build models with the sizes of a file", {field("file", file)});
  return std::make_shared<const ModelSizes>(std::move(*sizes));
}

common::Result<PipelineOutput> run_tessel_pipeline(PipelineInput input) {
  auto* loaded = std::get_if<ovri::models::PreparedWeights>(&input.model);
  // Set up before the first return, so refused requests wipe the bytes too. It points into the
  // by-value `input`, which outlives this local, so the buffer still exists when the destructor
  // runs.
  const WipeOnExit wipe{loaded != nullptr ? &loaded->payload.payload : nullptr};
  // Without a window the callback does nothing, which lets the engines report progress without
  // testing for one.
  progress::ProgressCallback progress = input.app ? progress::window_progress(input.app)
                                                  : progress::ProgressCallback([](std::string_view, std::int64_t) {});

  const separation_run::Tier* tier = separation_run::find_tier(input.tier);
  const separation_run::TierEngine* key = tier != nullptr ? tier->engine(input.backend) : nullptr;
  // An unknown tier and a backend the tier lacks both leave `key` null. Past this line `tier` and
  // `key` are both non-null.
  if (key == nullptr) return common::fail(fmt::format("Unsupported Tessel engine: {}/{}", input.tier, input.backend));
  const std::string key_text = fmt::format("{}/{}", tier->id, key->backend_word);

  // The model in the form the engine needs.
  const auto* cached = std::get_if<ovri::models::CachedModel>(&input.model);
  // The variant holds one form at a time. These checks are what allow the switch below to
  // dereference `cached` for scripts and `loaded` for the other engines.
  if (is_script(key->work)) {
    if (cached == nullptr) return common::fail(fmt::format("Expected path for {}, got loaded model", key_text));
    if (!input.proteus_python) return common::fail("proteus_python_path must be set for proteus engine");
  } else if (loaded == nullptr) {
    return common::fail(fmt::format("Expected loaded model for {}, got path", key_text));
  }

  std::string display_name(tier->display_name);
  if (loaded != nullptr) {
    // Without a readable label the tier's display name stays. Script runs keep it as well, since
    // they have no loaded model.
    if (auto label = ovri::quib_vespat::parse_model_label(loaded->payload.name)) display_name = std::move(*label);
  }
  const ts::Device device = ts::choose_device();
  // An empty compute entry in the tier table means that the chosen device decides; otherwise the
  // table's text wins.
  const std::string compute(key->compute.empty() ? (device == ts::Device::Mps ? "gpu:metal" : "cpu") : key->compute);
  const std::string_view selected = is_script(key->work)       ? "proteus engine selected"
                                    : key->work == Work::Alloy ? "native engine selected (legacy format)"
                                                               : "native engine selected";
  common::log::info(kTarget, selected,
                    {field("engine", key->engine), field("runtime", key->runtime), field("compute", compute),
                     field("tier", tier->id)});
  if (input.app) {
    progress::format_engine_selected(*input.app, display_name, key->engine, key->runtime, compute, tier->id);
  }
  if (!is_script(key->work)) progress("loading_model", 5);
  if (is_script(key->work) && input.before_write) {
    // Every name is announced up front, whichever files the script will write, so one refusal ends
    // the run before the script starts.
    for (std::string_view file : kScriptStemFiles) {
      if (auto ready = input.before_write(input.stems_dir / file); !ready) return common::fail(ready.error());
    }
  }

  // Called on the spot, the lambda lets each case return its own result while errors leave through
  // the single check after it.
  Done done = [&]() -> Done {
    switch (key->work) {
      case Work::MarlwindScript:
        return run_marlwind(input, cached->path, progress);
      case Work::CoreScript:
        return run_core_script(input, cached->path, progress);
      case Work::Alloy:
        return run_alloy(input, loaded->payload.payload, progress);
      case Work::Uru:
        return run_uru_engine({.source = input.source,
                               .stems_dir = input.stems_dir,
                               .model = bytes_of(loaded->payload.payload),
                               .options = input.options,
                               .progress = progress,
                               .sizes = input.sizes.uru,
                               .before_write = input.before_write});
      case Work::TesselLite:
        return run_libtorch<ts::lite::TesselLiteModel>(input, loaded->payload.payload, device, tessel_lite_keymap(),
                                                       ts::lite::load_tessel_lite_weights,
                                                       ts::lite::separate_tessel_lite, progress);
      case Work::TesselCore: {
        // `sizes` is captured by reference, which is sound because run_libtorch calls the loader
        // before it returns.
        auto load = [&sizes = input.sizes](std::span<const std::byte> bytes, ts::Device d,
                                           std::span<const std::string> keymap) {
          auto model = ts::core::load_tessel_core_weights(bytes, d, keymap);
          if (model) {
            // Overrides are applied between loading and separation, and each empty one keeps the
            // loaded model's value: core_depth 2 alone changes the depth and leaves heads and
            // chunk_size as they were. A failed load skips this and is reported by run_libtorch.
            model->depth = sizes.core_depth.value_or(model->depth);
            model->heads = sizes.core_heads.value_or(model->heads);
            model->dim_head = sizes.core_dim_head.value_or(model->dim_head);
            model->chunk_size = sizes.core_chunk_size.value_or(model->chunk_size);
          }
          return model;
        };
        return run_libtorch<ts::core::TesselCoreModel>(input, loaded->payload.payload, device, tessel_core_keymap(),
                                                       load, ts::core::separate_tessel_core, progress);
      }
    }
    // Reached only if `work` holds a value that none of the cases names.
    return common::fail("unreachable engine key");
  }();
  if (!done) return common::fail(done.error());
  return PipelineOutput{.display_name = std::move(display_name),
                        .engine = std::string(key->engine),
                        .backend = std::string(key->runtime),
                        .compute = compute,
                        .stem_count = done->stem_count,
                        .duration_ms = done->duration_ms};
}

}  // namespace velmora::app::tools::tessel
