/*
 * Separates a song by running the BS-RoFormer script over a model payload held in shared memory.
 * The script and configuration lookups and the output folder come first, so a wrong setup ends the
 * run before the model is loaded. The payload then moves into a segment, and the child learns of
 * it through the name and size on its command line.
 */
#include "tools/tessel_core_proteus/tessel_core_proteus.h"

#include <fmt/format.h>

#include <system_error>

#include "common/log.h"
#include "ovri/quib_vespat/container.h"
#include "tools/script/segment_run.h"

namespace velmora::app::tools::tessel_core_proteus {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "velmora_lib::tools::tessel_core_proteus";
}  // namespace

common::Result<script::TesselCoreProteusResult> run_tessel_core_proteus(const TesselCoreProteusRun& run) {
  auto script_path = script::find_bsroformer_script(run.roots);
  if (!script_path) return common::fail(script_path.error());
  auto config_dir = script::find_model_config_dir(run.roots);
  if (!config_dir) return common::fail(config_dir.error());

  std::error_code ec;
  const fs::path output = script::absolute_path(run.output_dir);
  fs::create_directories(output, ec);
  if (ec) return common::fail(fmt::format("Failed to create output dir: {}", ec.message()));

  common::log::info(kTarget, "Loading .quib model", {common::log::field("model", run.model_file)});
  // The next call dereferences run.keys, so null has to end the run here.
  if (run.keys == nullptr) return common::fail("Model loading failed: no key provider");
  auto payload = ovri::quib_vespat::load_quib_payload(run.model_file, *run.keys);
  if (!payload) return common::fail(fmt::format("Model loading failed: {}", payload.error().message));
  auto segment = script::move_into_segment(payload->payload);
  if (!segment) return common::fail(fmt::format("Shared memory failed: {}", segment.error().message));
  payload->name.reset();

  script::ChildLaunch child{.program = run.python,
                            .args = {script_path->string(), script::absolute_path(run.input_audio).string(),
                                     output.string(), "--model-dir", config_dir->string(), "--shm-name",
                                     segment->child_name(), "--shm-size", std::to_string(segment->size())}};
  // Appended last, so the script, input and output keep their positions at the front.
  script::push_inference_args(run.options, child.args);
  // The segment is a local of this function, so it outlives the call that runs the child on it.
  return script::run_over_segment<script::TesselCoreProteusResult>(std::move(child), *segment, run.progress);
}

}  // namespace velmora::app::tools::tessel_core_proteus
