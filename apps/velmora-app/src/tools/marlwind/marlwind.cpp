/*
 * Maps engine ids to model folders, and runs the marlwind script on a .quib model that is handed
 * over in shared memory. For a run, the parent loads the payload with the caller's keys, puts it
 * into a segment and tells the child the segment's name and length on the command line. The engine
 * lookup is no part of that run: it serves callers that need a model folder and its architecture.
 * A run stops at its first failing step, and the child starts only once the segment exists.
 */
#include "tools/marlwind/marlwind.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "common/log.h"
#include "tools/script/segment_run.h"

namespace velmora::app::tools::marlwind {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmora_lib::tools::marlwind";

// The folders are owned strings because some are put together with fmt::format at run time; the id
// can be a view because each row's id is a literal.
struct EngineRow {
  std::string_view id;
  std::string first;   // the development tree
  std::string second;  // the working folder
  MarlwindModelType type;
};

// The rows are built on the first call and live as long as the process, so the returned reference
// stays valid.
const std::array<EngineRow, 6>& engine_table() {
  static const std::array<EngineRow, 6> rows = {{
      {"mel-roformer-vocals", fmt::format("../../../models/mel-roformer/{}", script::kVocalsMelRoformerFolder),
       fmt::format("models/mel-roformer/{}", script::kVocalsMelRoformerFolder), MarlwindModelType::MelBandRoformer},
      {"mel-roformer-denoise", "../../../models/mel-roformer/denoise", "models/mel-roformer/denoise",
       MarlwindModelType::MelBandRoformer},
      {"mel-roformer-dereverb", "../../../models/mel-roformer/dereverb", "models/mel-roformer/dereverb",
       MarlwindModelType::MelBandRoformer},
      {"scnet", "../../../models/scnet/xl-ihf", "models/scnet/xl-ihf", MarlwindModelType::Scnet},
      {"drumsep", fmt::format("../../../models/drumsep/{}", script::kDrumsepMdx23cFolder),
       fmt::format("models/drumsep/{}", script::kDrumsepMdx23cFolder), MarlwindModelType::Mdx23c},
      {"mdx23c-vocals", "../../../models/mdx/vocals-mdx23c", "models/mdx/vocals-mdx23c", MarlwindModelType::Mdx23c},
  }};
  return rows;
}

// A folder that already exists is no error, so calling this again for the same path succeeds; a
// plain file in its place is an error. The returned path is absolute, as the child's command line
// needs it.
common::Result<fs::path> create_output(const fs::path& dir) {
  std::error_code ec;
  const fs::path output = script::absolute_path(dir);
  fs::create_directories(output, ec);
  if (ec) return common::fail(fmt::format("Failed to create output dir: {}", ec.message()));
  return output;
}

}  // namespace

std::string_view model_type_text(MarlwindModelType type) { return ovri::quib_vespat::architecture_name(type); }

common::Result<MarlwindEngine> resolve_marlwind_engine(std::string_view engine_id, const script::LookupRoots& roots) {
  for (const auto& row : engine_table()) {
    if (row.id != engine_id) continue;
    // The development tree comes first in the list, so it is tried before the working folder.
    if (auto dir = script::first_existing(roots, {row.first, row.second})) return MarlwindEngine{*dir, row.type};
    if (auto resources = script::find_resources_dir(roots)) {
      // This one file admits the resources folder for whichever engine was asked for, while the
      // type still comes from the row: "scnet" without its own folders gives the resources folder
      // with type Scnet.
      if (script::exists_at(roots, *resources / "mdx23c-vocals.yaml")) return MarlwindEngine{*resources, row.type};
    }
    // A known id ends here with "not_found"; only an id that matches no row leaves the loop and
    // gets "unknown_engine".
    return common::fail(fmt::format("Model directory not found for engine: {}", engine_id), "not_found");
  }
  return common::fail(fmt::format("Unknown engine: {}", engine_id), "unknown_engine");
}

// The match is exact and case-sensitive. An id that was already rewritten passes through
// unchanged, so applying this twice does no harm: "scnet" gives "quib-tessel-lite-1", and that
// gives itself.
std::string quib_model_id_for_type(std::string_view model_name) {
  if (model_name == "scnet" || model_name == "scnet_xl_ihf") return "quib-tessel-lite-1";
  if (model_name == "bs-roformer" || model_name == "bs_roformer" || model_name == "bs-roformer-sw") {
    return "quib-tessel-1";
  }
  return std::string(model_name);
}

common::Result<script::MarlwindResult> run_marlwind_quib(const MarlwindRun& marlwind) {
  const script::TesselScriptRun& run = marlwind.run;
  auto output = create_output(run.output_dir);
  if (!output) return common::fail(output.error());
  auto script_path = script::find_marlwind_script(run.roots);
  if (!script_path) return common::fail(script_path.error());
  if (auto again = create_output(run.output_dir); !again) return common::fail(again.error());

  common::log::info(kTarget, "Loading .quib model", {common::log::field("model", run.model_file)});
  // The keys come as a pointer that may be null, and the load below dereferences it.
  if (run.keys == nullptr) return common::fail("Model loading failed: no key provider");
  auto payload = ovri::quib_vespat::load_quib_payload(run.model_file, *run.keys);
  if (!payload) return common::fail(fmt::format("Model loading failed: {}", payload.error().message));
  common::log::info(kTarget, "Creating shared memory for model transfer",
                    {common::log::field("size_mb", static_cast<double>(payload->payload.size()) / 1024.0 / 1024.0)});
  auto segment = script::move_into_segment(payload->payload);
  if (!segment) return common::fail(fmt::format("Shared memory creation failed: {}", segment.error().message));
  payload->name.reset();
  common::log::info(kTarget, "Model loaded to shared memory, decrypted source zeroized");

  const fs::path model_file = script::absolute_path(run.model_file);
  // The child gets the folder, not the file: /m/x/a.quib gives "--model-dir /m/x". The current
  // folder stands in for a path without a parent.
  const fs::path model_dir = model_file.has_parent_path() ? model_file.parent_path() : script::absolute_path(".");
  // The name and the length both come from the segment itself, so the two arguments describe the
  // same block.
  script::ChildLaunch child{
      .program = run.python,
      .args = {script_path->string(), script::absolute_path(run.input_audio).string(), output->string(), "--model-dir",
               model_dir.string(), "--model-type", std::string(model_type_text(marlwind.model_type)), "--shm-name",
               segment->child_name(), "--shm-size", std::to_string(segment->size()), "--config",
               script::absolute_path(marlwind.config_file).string()},
      .env = {{"PYTHONPATH", script_path->parent_path().string()}}};
  script::push_inference_args(run.options, child.args);
  // The child finds the model by this segment's name, so the segment has to outlive the call; as a
  // local of this function it does.
  auto result = script::run_over_segment<script::MarlwindResult>(std::move(child), *segment, run.progress, [] {
    common::log::debug(kTarget, "Shared memory zeroized and unlinked");
  });
  // An error goes back as it is; only a success holds a model_used to rewrite.
  if (!result) return result;
  result->model_used = quib_model_id_for_type(result->model_used);
  return result;
}

}  // namespace velmora::app::tools::marlwind
