/*
 * Runs one timbre transfer from the request to the JSON reply. It opens the source, looks up the
 * interpreter, the script and the two models, reserves an output name, runs the script and builds
 * the reply from the outcome. Each failing step returns at once, and the output is reserved after
 * the lookups, so a missing model leaves no new folder behind.
 */
#include "tools/rvc/rvc_transfer.h"

#include <fmt/format.h>

#include <system_error>

#include "common/utf8.h"
#include "tools/output_dirs/output_dirs.h"
#include "tools/output_dirs/time_stamp.h"
#include "tools/script/lookups.h"
#include "tools/transfer/output_names.h"
#include "tools/transfer/transfer_paths.h"
#include "tools/transfer/transfer_script.h"

namespace velmora::app::tools::rvc {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "velmora_lib::tools::rvc";

}  // namespace

common::Result<common::Json> rvc_transfer(const script::LookupRoots& roots, const RvcRequest& request,
                                          const progress::ProgressCallback& on_progress) {
  auto source = transfer::open_transfer_source(request.source_path, request.drive_deadline);
  if (!source) return common::fail(source.error());
  const fs::path models_root = transfer::find_rave_models_dir(roots);
  std::error_code ec;

  const auto python = script::find_tools_python(roots);
  if (!python) return common::fail("Python venv not found", "not_found");
  auto script = transfer::find_transfer_script(roots, "rvc_inference.py");
  if (!script) return common::fail(script.error());
  const fs::path onnx_dir = models_root / "rvc" / "onnx";
  const fs::path voice_model = onnx_dir / fmt::format("{}.onnx", request.model_name);
  // The name becomes part of a path, so it must pass is_plain_name, and it does so before the disk
  // is asked. The error_code overload of exists yields false on failure instead of throwing, so a
  // folder that cannot be read also counts as not found.
  if (!transfer::is_plain_name(request.model_name) || !fs::exists(voice_model, ec)) {
    return common::fail(fmt::format("RVC model not found: {}", voice_model.string()), "not_found");
  }
  const fs::path hubert = onnx_dir / "hubert_base_our.onnx";
  if (!fs::exists(hubert, ec)) {
    return common::fail("HuBERT ONNX model not found. Run download scripts first.", "not_found");
  }

  // A source that is no regular file is refused before the output folder is made.
  if (!source->handed) return common::fail(source->handed.error());
  // Model "cello_a" at 09:30:12 on 14 March 2025 asks for "rvc_cello_a_20250314_093012.wav".
  auto output = transfer::reserve_output_in(
      mimik_output_dir() / source->folder_name,
      fmt::format("rvc_{}_{}.wav", request.model_name, local_time_stamp(request.now, StampPrecision::Second)));
  if (!output) return common::fail(output.error());

  auto outcome = transfer::run_transfer_script(
      {.program = *python,
       .args = {script->string(), "--input", source->handed->path().string(), "--output", output->path().string(),
                "--model", voice_model.string(), "--hubert", hubert.string(), "--output-sr", "48000"},
       .progress_log = script::ProgressLog{.target = std::string(kTarget), .message = "RVC progress"},
       .on_progress = on_progress},
      {.start = "Failed to run RVC: {}", .wait = "RVC process error: {}", .failed = "RVC failed: {}"});
  if (!outcome) return common::fail(outcome.error());

  common::Json reply = common::Json::object();
  // The script got the path's own bytes, but the reply needs valid UTF-8; for a path with invalid
  // bytes the two differ.
  reply["outputPath"] = common::lossy_utf8(output->path().string());
  reply["modelName"] = request.model_name;
  reply["sourcePath"] = request.source_path;
  reply["durationMs"] = outcome->elapsed_ms;
  return reply;
}

}  // namespace velmora::app::tools::rvc
