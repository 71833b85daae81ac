#pragma once
// The DDSP timbre transfer through one of four pipelines of Python scripts
// (outside the system), each a child process of the tools' interpreter
// (".venv/bin/python" in the tools folder, else "python3" from PATH):
//
//   "google"      ddsp_google_inference.py on a TFLite model
//   "google-pro"  preprocess_audio.py, then ddsp_google_inference.py on its
//                 result; both report "PROGRESS:" lines as "stems-progress"
//   "tflite"      ddsp_tflite_inference.py with <root>/ddsp/tflite/{model}.tflite
//   "pytorch"     ddsp_inference.py with <root>/ddsp/torchscript/{model}.pth and
//                 its configuration (ddsp_config.h), PYTHONPATH the "ddsp_tt" folder
//
// The output goes to <mimik folder>/{source name}/{pipeline}_{model}_{local time}.wav
// (or its first free "_2" variant, transfer/output_names.h). The pre-processed
// audio of "google-pro" lies beside it as "_preprocessed_temp_{output name}",
// one per call; it is removed after the synthesis and left when the first
// stage fails.
//
// Blocking (child processes): call it on the blocking pool.

#include <chrono>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/json_record.h"
#include "common/result.h"
#include "tools/progress/stems_progress.h"
#include "tools/script/lookups.h"
#include "velmora/fs/store/drive_deadline.h"

namespace velmora::app::tools::ddsp {

// The first stage's steps of "google-pro"; an absent (or null) step is on.
struct PreSteps {
  std::optional<bool> denoise;
  std::optional<bool> octave_shift;
  std::optional<bool> pitch_correct;
  std::optional<bool> normalize;
  std::optional<bool> deess;
};

struct DdspRequest {
  std::string source_path;                                                       // as the caller gave it
  std::string model_name;                                                        // a name from list_ddsp_models
  std::optional<std::string> pipeline;                                           // "google" when absent
  std::optional<PreSteps> pre_steps;                                             // "google-pro" only; absent: "--all"
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();  // names the output
  // How long the source's drive may take to answer ("Drive path did not respond within {} s").
  std::chrono::milliseconds drive_deadline = velmora::fs::store::kDefaultDriveDeadline;
};

// The first stage's flags: "--denoise", "--normalize", "--octave-shift",
// "--pitch-correct", "--deess", each unless its step is false; "--all"
// without steps.
std::vector<std::string> pre_step_flags(const std::optional<PreSteps>& steps);

// The reply data {"outputPath", "modelName", "pipeline", "sourcePath",
// "durationMs"} or the error text.
common::Result<common::Json> ddsp_transfer(const script::LookupRoots& roots, const DdspRequest& request,
                                           const progress::ProgressCallback& on_progress);

}  // namespace velmora::app::tools::ddsp

template <>
struct common::json::RecordOf<velmora::app::tools::ddsp::PreSteps> {
  static const Record<velmora::app::tools::ddsp::PreSteps>& get() {
    using velmora::app::tools::ddsp::PreSteps;
    static const auto record = Record<PreSteps>("PreSteps")
                                   .optional("denoise", &PreSteps::denoise)
                                   .optional("octaveShift", &PreSteps::octave_shift)
                                   .optional("pitchCorrect", &PreSteps::pitch_correct)
                                   .optional("normalize", &PreSteps::normalize)
                                   .optional("deess", &PreSteps::deess);
    return record;
  }
};
