#pragma once
// The road both Tessel script runs share: decrypted model bytes go into a
// locked shared-memory segment (never to disk), the script runs with the
// segment's name and size on its command line, and the segment is zeroed and
// removed once the child has ended, on every road, exactly once.

#include <filesystem>
#include <functional>
#include <optional>

#include "ovri/quib_vespat/key_provider.h"
#include "ovri/quib_vespat/secure_buffer.h"
#include "ovri/shm/locked_shm.h"
#include "tools/progress/stems_progress.h"
#include "tools/script/inference_options.h"
#include "tools/script/lookups.h"
#include "tools/script/script_output.h"
#include "tools/script/script_runner.h"

namespace velmora::app::tools::script {

// What every Tessel script run is given.
struct TesselScriptRun {
  std::filesystem::path python;                          // the proteus environment's interpreter
  std::filesystem::path input_audio;                     // the song
  std::filesystem::path output_dir;                      // created with its parents
  std::filesystem::path model_file;                      // the cached .quib container
  const ovri::quib_vespat::KeyProvider* keys = nullptr;  // opens the container
  progress::ProgressCallback progress;                   // the script's progress lines
  InferenceOptions options;
  LookupRoots roots = LookupRoots::of_process();  // where scripts and model folders are looked for
};

// Copies the payload into a fresh segment, then wipes the payload (length,
// then capacity), also when the segment cannot be made. Errors: the segment's
// own texts ("shm_open failed: {}", ...).
common::Result<ovri::shm::LockedShm> move_into_segment(ovri::quib_vespat::SecureBuffer& payload);

// The texts both Tessel runners use about their script.
inline const RunTexts kTesselRunTexts{.start = "Failed to run inference: {}", .wait = "Process error: {}"};
inline const ResultTexts kTesselResultTexts{.parse = "Failed to parse result: {}",
                                            .failure = "Model separation failed: {}",
                                            .failure_empty = "Model separation failed: unknown error"};

// Runs the script (progress lines to `progress`, error lines collected),
// releases the segment once the child has ended and both readers are joined
// (or the start or the wait failed), calls `released` after a release that
// followed a normal end, then reads the record.
template <class Record>
common::Result<Record> run_over_segment(ChildLaunch child, ovri::shm::LockedShm& segment,
                                        const progress::ProgressCallback& progress,
                                        const std::function<void()>& released = {}) {
  ScriptRun run{.child = std::move(child),
                .on_stdout = [progress](LineReader& lines) { return read_script_stdout(lines, progress); },
                .on_stderr = [](LineReader& lines) { return collect_stderr_errors(lines); }};
  auto outcome = run_script(std::move(run), kTesselRunTexts);
  segment.release();
  if (!outcome) return common::fail(outcome.error());
  if (released) released();
  return script_result<Record>(*outcome, kTesselResultTexts);
}

}  // namespace velmora::app::tools::script
