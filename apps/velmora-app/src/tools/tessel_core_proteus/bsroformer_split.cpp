/*
 * Runs a BS-RoFormer separation as a Python script and returns a record of its stems. A run first
 * claims its output folder, then looks up the interpreter, the script and the model configuration,
 * and stops at the first of these that fails. The child's standard output decides where the record
 * comes from: text is handed to the result parser, while a success without any makes the job look
 * through the claimed folder instead.
 */
#include "tools/tessel_core_proteus/bsroformer_split.h"

#include <array>

#include "common/utf8.h"
#include "tools/output_dirs/run_folder.h"
#include "tools/script/file_size_mb.h"
#include "tools/script/protocol_run.h"

namespace velmora::app::tools::tessel_core_proteus {

namespace fs = std::filesystem;

namespace {

struct FileStem {
  std::string_view name;
  std::string_view label;
};
// The order here is the order of the stems in the record. Each name serves both as the file name
// to look for and as the stem type, so it has to match what the script writes.
constexpr std::array<FileStem, 7> kFileStems = {{{"vocals", "Vocals"},
                                                 {"drums", "Drums"},
                                                 {"bass", "Bass"},
                                                 {"guitar", "Guitar"},
                                                 {"piano", "Piano"},
                                                 {"other", "Other"},
                                                 {"instrumental", "Instrumental"}}};

}  // namespace

script::TesselCoreProteusResult record_from_files(const fs::path& folder, std::uint64_t duration_ms) {
  script::TesselCoreProteusResult record{.stems = {},
                                         .output_dir = common::lossy_utf8(folder.string()),
                                         .duration_ms = duration_ms,
                                         .model_used = "quib-tessel-1"};
  for (const auto& stem : kFileStems) {
    auto file = script::stem_wav_path(folder, stem.name);
    // A missing stem is left out, not reported: a folder with just bass.wav and vocals.wav gives
    // two entries, vocals then bass, and an empty folder gives a record without stems.
    if (!file) continue;
    record.stems.push_back({.stem_type = std::string(stem.name),
                            .label = std::string(stem.label),
                            .path = common::lossy_utf8(file->string()),
                            .size_mb = script::file_size_mb(*file)});
  }
  return record;
}

common::Result<script::TesselCoreProteusResult> run_bsroformer_split_job(const BsRoformerSplit& split) {
  auto run_dir = claim_run_folder(split.run_dir);
  if (!run_dir) return common::fail(run_dir.error());
  auto python = script::find_tools_python(split.roots);
  if (!python) return common::fail(python.error());
  auto script_path = script::find_bsroformer_script(split.roots);
  if (!script_path) return common::fail(script_path.error());
  auto config_dir = script::find_model_config_dir(split.roots);
  if (!config_dir) return common::fail(config_dir.error());

  // run_dir is the folder that claiming returned; the script and the fallback below must both use
  // it, as split.run_dir is only the wish.
  auto run = script::protocol_run(
      {.program = *python,
       .args = {script_path->string(), script::absolute_path(split.input).string(), run_dir->string(), "--model-dir",
                config_dir->string()}},
      split.progress, {.target = "velmora_lib::tools::tessel_core_proteus", .message = "BS-RoFormer progress"});
  auto outcome = script::run_script(
      std::move(run), {.start = "Failed to run BS-RoFormer inference: {}", .wait = "BS-RoFormer process error: {}"});
  if (!outcome) return common::fail(outcome.error());
  // Both conditions count: a failed run without output must go on to script_result and become an
  // error, or stems it left behind would pass as a finished result.
  if (outcome->status.success() && outcome->stdout_text.empty()) {
    return record_from_files(*run_dir, outcome->elapsed_ms);
  }
  return script::script_result<script::TesselCoreProteusResult>(
      *outcome, {.no_result = "Script produced no result",
                 .parse = "Failed to parse BS-RoFormer result: {}",
                 .failure = "BS-RoFormer failed: {}",
                 .failure_empty = "BS-RoFormer failed with unknown error"});
}

}  // namespace velmora::app::tools::tessel_core_proteus
