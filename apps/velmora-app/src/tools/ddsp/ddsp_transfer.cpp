/*
 * Runs one timbre transfer by starting Python scripts on a source file and replying with the path
 * of the result. ddsp_transfer checks the request, picks a pipeline function, reserves the output
 * path and gathers everything into a Job, which the pipeline function then reads without changing.
 * The pipeline functions locate their scripts and build the arguments; run_collected and
 * run_python_script start the process and turn its outcome into a Result. The first failure ends
 * the call and is passed up as it stands.
 */
#include "tools/ddsp/ddsp_transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <system_error>
#include <utility>

#include "common/utf8.h"
#include "tools/ddsp/ddsp_config.h"
#include "tools/output_dirs/output_dirs.h"
#include "tools/output_dirs/time_stamp.h"
#include "tools/script/script_runner.h"
#include "tools/script/tools_interpreter.h"
#include "tools/transfer/output_names.h"
#include "tools/transfer/transfer_paths.h"
#include "tools/transfer/transfer_script.h"

namespace velmora::app::tools::ddsp {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "velmora_lib::tools::ddsp";

// The bytes go through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lower_case(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// What one call works with.
struct Job {
  // May hold an error. The run helpers look at it just before a start, so a missing interpreter is
  // reported in the words of the chosen pipeline, and a missing script is reported first.
  common::Result<fs::path> python;
  std::string source;  // absolute
  std::string model_name;
  std::string instrument;  // the model name in lower case
  fs::path models_root;
  fs::path output;
  progress::ProgressCallback on_progress;

  std::string tflite_dir() const { return (models_root / "ddsp" / "tflite").string(); }
};

// Runs a script to its end, both streams read at once (the output is
// dropped); standard error is the failure's text.
common::Result<void> run_collected(const Job& job, std::vector<std::string> args,
                                   std::vector<std::pair<std::string, std::string>> env, std::string_view start,
                                   std::string_view failed) {
  // The texts arrive as arguments, so fmt::runtime is needed to use one as a format string. Its
  // "{}" takes the interpreter's error message.
  if (!job.python) return common::fail(fmt::format(fmt::runtime(start), job.python.error().message), "start");
  // As with a plain run-and-collect, a failed wait reads like a failed start.
  auto outcome = transfer::run_transfer_script(
      {.program = *job.python, .args = std::move(args), .env = std::move(env)},
      {.start = std::string(start), .wait = std::string(start), .failed = std::string(failed)});
  if (!outcome) return common::fail(outcome.error());
  return {};
}

// One script whose "PROGRESS:" lines go to the window.
common::Result<void> run_python_script(const Job& job, std::vector<std::string> args) {
  if (!job.python) return common::fail("Failed to spawn Python: " + job.python.error().message, "start");
  // Unlike run_collected, this passes on the job's progress callback, and it gives a failed wait
  // its own wording.
  auto outcome = transfer::run_transfer_script(
      {.program = *job.python,
       .args = std::move(args),
       .progress_log = script::ProgressLog{.target = std::string(kTarget), .message = "DDSP progress"},
       .on_progress = job.on_progress},
      {.start = "Failed to spawn Python: {}",
       .wait = "Python process error: {}",
       .failed = "Python script failed: {}"});
  if (!outcome) return common::fail(outcome.error());
  return {};
}

// Passes the lower-case instrument name and the TFLite folder, not a model file, so choosing the
// file is left to the script.
common::Result<void> run_google(const script::LookupRoots& roots, const Job& job) {
  auto script = transfer::find_transfer_script(roots, "ddsp_google_inference.py");
  if (!script) return common::fail(script.error());
  return run_collected(job,
                       {script->string(), "--input", job.source, "--output", job.output.string(), "--instrument",
                        job.instrument, "--models-dir", job.tflite_dir(), "--output-sr", "48000"},
                       {}, "Failed to run Google DDSP: {}", "Google DDSP failed: {}");
}

// Works in two stages: the first script writes a prepared copy of the source, and the second
// synthesises from that copy into the output.
common::Result<void> run_google_pro(const script::LookupRoots& roots, const Job& job,
                                    const std::optional<PreSteps>& steps) {
  auto prepare = transfer::find_transfer_script(roots, "preprocess_audio.py");
  if (!prepare) return common::fail(prepare.error());
  // Both scripts are located before either runs, so a missing second script fails the call without
  // a wasted first stage.
  auto synthesise = transfer::find_transfer_script(roots, "ddsp_google_inference.py");
  if (!synthesise) return common::fail(synthesise.error());
  // One per call: concurrent calls for same-named sources never share it.
  const fs::path temp = job.output.parent_path() / ("_preprocessed_temp_" + job.output.filename().string());

  std::vector<std::string> first = {prepare->string(), "--input",      job.source,    "--output",
                                    temp.string(),     "--instrument", job.instrument};
  // The step flags follow the fixed arguments; when every step is switched off, nothing is added.
  for (auto& flag : pre_step_flags(steps)) first.push_back(std::move(flag));
  // A failed first stage leaves what it wrote, for a look at it.
  if (auto r = run_python_script(job, std::move(first)); !r) return r;

  auto second = run_python_script(
      job, {synthesise->string(), "--input", temp.string(), "--output", job.output.string(), "--instrument",
            job.instrument, "--models-dir", job.tflite_dir(), "--output-sr", "48000"});
  std::error_code ec;
  // The temporary file goes whether or not the second stage succeeded. The error code keeps a
  // failed removal from throwing, and the value returned is still the second stage's.
  fs::remove(temp, ec);
  return second;
}

// Names the model file itself, built from the model name in its original case, where the Google
// pipelines pass a folder and an instrument.
common::Result<void> run_ddsp_tflite(const script::LookupRoots& roots, const Job& job) {
  auto script = transfer::find_transfer_script(roots, "ddsp_tflite_inference.py");
  if (!script) return common::fail(script.error());
  const fs::path model = job.models_root / "ddsp" / "tflite" / fmt::format("{}.tflite", job.model_name);
  return run_collected(
      job, {script->string(), "--input", job.source, "--output", job.output.string(), "--model", model.string()}, {},
      "Failed to run TFLite DDSP: {}", "TFLite DDSP failed: {}");
}

// Needs four things besides the interpreter: the script, the ddsp_tt folder, the checkpoint and
// its configuration. All but the checkpoint are looked up here; a missing checkpoint shows only
// when the script runs.
common::Result<void> run_pytorch(const script::LookupRoots& roots, const Job& job) {
  auto script = transfer::find_transfer_script(roots, "ddsp_inference.py");
  if (!script) return common::fail(script.error());
  // The same lookup as for scripts is used to find a folder, and its own error is replaced by one
  // that names the folder.
  auto ddsp_tt = transfer::find_transfer_script(roots, "ddsp_tt");
  if (!ddsp_tt) return common::fail("ddsp_tt directory not found", "not_found");
  const fs::path model = job.models_root / "ddsp" / "torchscript" / fmt::format("{}.pth", job.model_name);
  const auto config = find_ddsp_config(roots, job.model_name);
  if (!config) return common::fail(fmt::format("Config not found for DDSP model: {}", job.model_name), "not_found");
  // PYTHONPATH is set to the ddsp_tt folder so that Python can import modules from it.
  return run_collected(job,
                       {script->string(), "--input", job.source, "--output", job.output.string(), "--model",
                        model.string(), "--config", config->string()},
                       {{"PYTHONPATH", ddsp_tt->string()}}, "Failed to run PyTorch DDSP: {}",
                       "PyTorch DDSP failed: {}");
}

}  // namespace

// No steps at all asks for everything through "--all", while a present but partly filled set is
// spelled out flag by flag. With denoise false and the rest unset the result is "--normalize",
// "--octave-shift", "--pitch-correct", "--deess".
std::vector<std::string> pre_step_flags(const std::optional<PreSteps>& steps) {
  if (!steps) return {"--all"};
  std::vector<std::string> flags;
  // The pairs hold references into steps, so no setting is copied. The array's order is the order
  // of the flags on the command line.
  const std::pair<const std::optional<bool>&, const char*> order[] = {{steps->denoise, "--denoise"},
                                                                      {steps->normalize, "--normalize"},
                                                                      {steps->octave_shift, "--octave-shift"},
                                                                      {steps->pitch_correct, "--pitch-correct"},
                                                                      {steps->deess, "--deess"}};
  for (const auto& [step, flag] : order) {
    // An unset step counts as on; only an explicit false leaves its flag out.
    if (step.value_or(true)) flags.emplace_back(flag);
  }
  return flags;
}

common::Result<common::Json> ddsp_transfer(const script::LookupRoots& roots, const DdspRequest& request,
                                           const progress::ProgressCallback& on_progress) {
  // Opening the source comes first, so its error wins over a bad model name or pipeline. A source
  // that opened may still carry an error in handed, which is checked further down.
  auto source = transfer::open_transfer_source(request.source_path, request.drive_deadline);
  if (!source) return common::fail(source.error());
  const std::string pipeline = request.pipeline.value_or("google");
  // Both names become part of the output's file name.
  if (!transfer::is_plain_name(request.model_name)) {
    return common::fail(fmt::format("Invalid model name: {}", request.model_name), "invalid");
  }
  // The pipeline is chosen (and an unknown one refused) before anything is made.
  std::function<common::Result<void>(const Job&)> run_pipeline;
  // The lambdas capture roots and request by reference. That holds because run_pipeline is called
  // before this function returns.
  if (pipeline == "google") {
    run_pipeline = [&roots](const Job& job) { return run_google(roots, job); };
  } else if (pipeline == "google-pro") {
    run_pipeline = [&roots, &request](const Job& job) { return run_google_pro(roots, job, request.pre_steps); };
  } else if (pipeline == "tflite") {
    run_pipeline = [&roots](const Job& job) { return run_ddsp_tflite(roots, job); };
  } else if (pipeline == "pytorch") {
    run_pipeline = [&roots](const Job& job) { return run_pytorch(roots, job); };
  } else {
    return common::fail(fmt::format("Unknown pipeline: {}", pipeline), "invalid");
  }
  // A source that is no regular file is refused before the output folder is made.
  if (!source->handed) return common::fail(source->handed.error());
  const fs::path models_root = transfer::find_rave_models_dir(roots);

  // The name joins pipeline, model and time, as in "google_violin_" plus the stamp and ".wav". Two
  // calls within one second can ask for the same name, so the code below uses the path the
  // reservation reports.
  auto output = transfer::reserve_output_in(
      mimik_output_dir() / source->folder_name,
      fmt::format("{}_{}_{}.wav", pipeline, request.model_name, local_time_stamp(request.now, StampPrecision::Second)));
  if (!output) return common::fail(output.error());

  // Here source is the path of the handed file, which the scripts read. The reply's sourcePath
  // repeats the request's text instead.
  const Job job{.python = script::tools_python_or_path(roots),
                .source = source->handed->path().string(),
                .model_name = request.model_name,
                .instrument = lower_case(request.model_name),
                .models_root = models_root,
                .output = output->path(),
                .on_progress = on_progress};
  // The clock starts after the checks and the reservation, so durationMs covers the pipeline
  // function alone, including its script lookups and both stages of google-pro.
  const auto started = std::chrono::steady_clock::now();
  if (auto done = run_pipeline(job); !done) return common::fail(done.error());

  common::Json reply = common::Json::object();
  // A path need not be valid UTF-8, so the reply carries a converted copy; where bytes were
  // replaced, the text no longer matches the name on disk.
  reply["outputPath"] = common::lossy_utf8(job.output.string());
  reply["modelName"] = request.model_name;
  reply["pipeline"] = pipeline;
  reply["sourcePath"] = request.source_path;
  reply["durationMs"] = script::whole_ms(std::chrono::steady_clock::now() - started);
  return reply;
}

}  // namespace velmora::app::tools::ddsp
