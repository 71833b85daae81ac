#pragma once
// The RVC timbre transfer: the script "rvc_inference.py" (outside the system)
// re-renders a recording with a voice model, run by the tools' own
// interpreter with the shared HuBERT feature model. Its "PROGRESS:" lines
// become "stems-progress" events (transfer/transfer_script.h); its standard
// error is reported only when it fails.
//
// Lookups, in this order, the first missing one ending the call:
//   interpreter   tools' .venv/bin/python        "Python venv not found"
//   script        rvc_inference.py               "rvc_inference.py not found"
//   voice model   <root>/rvc/onnx/{model}.onnx   "RVC model not found: {path}"
//   feature model <root>/rvc/onnx/hubert_base_our.onnx
//                 "HuBERT ONNX model not found. Run download scripts first."
// The output goes to <mimik folder>/{source name}/rvc_{model}_{local time}.wav
// (or its first free "_2" variant, transfer/output_names.h).
//
// Blocking (a child process): call it on the blocking pool.

#include <chrono>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "tools/progress/stems_progress.h"
#include "tools/script/lookups.h"
#include "velmora/fs/store/drive_deadline.h"

namespace velmora::app::tools::rvc {

struct RvcRequest {
  std::string source_path;                                                       // as the caller gave it
  std::string model_name;                                                        // a name from list_rvc_models
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();  // names the output
  // How long the source's drive may take to answer ("Drive path did not respond within {} s").
  std::chrono::milliseconds drive_deadline = velmora::fs::store::kDefaultDriveDeadline;
};

// The reply data {"outputPath", "modelName", "sourcePath", "durationMs"} or
// the error text.
common::Result<common::Json> rvc_transfer(const script::LookupRoots& roots, const RvcRequest& request,
                                          const progress::ProgressCallback& on_progress);

}  // namespace velmora::app::tools::rvc
