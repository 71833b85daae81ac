#pragma once
// The mimik transfer: a recording re-rendered through a RAVE model in
// process (rave_model.h), written as a mono 32-bit float WAV file at the
// recording's own rate into the mimik tool folder as
// "{source name}_{model}_{local time}.wav" (or its first free "_2" variant,
// transfer/output_names.h). No child process, no progress events.
//
// The file appears only once it is whole: the samples go to a hidden
// ".{name}.part" beside it, which is renamed when finished and removed when
// anything fails.
//
// Blocking (decoding, inference, file work): call it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "common/regular_file.h"
#include "common/result.h"
#include "tools/script/lookups.h"
#include "velmora/fs/store/drive_deadline.h"

namespace velmora::app::tools::mimik {

struct MimikRequest {
  std::string source_path;                                                       // any format the audio decoder reads
  std::string model_name;                                                        // a name from list_rave_model_files
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();  // names the output
  // How long the source's drive may take to answer ("Drive path did not respond within {} s").
  std::chrono::milliseconds drive_deadline = velmora::fs::store::kDefaultDriveDeadline;
};

// The command's checks and the job: the reply data {"outputPath",
// "modelName", "sourcePath", "sampleRate", "durationMs", "inputSamples",
// "outputSamples"} or the error text. Before anything is decoded:
// "Source file not found: {}", "Drive path did not respond within {} s" (the
// source's drive), "Model not found: {}. Available models in: {}" (also for a
// name that is not one plain file name, and for a FIFO or a folder under the
// model's name), "Invalid sample rate: {}"
// (a model rate of 0 or above 768000 from the side file).
common::Result<common::Json> mimik_transfer(const script::LookupRoots& roots, const MimikRequest& request);

struct MimikJob {
  std::string source_path;                     // as the caller gave it
  std::filesystem::path song;                  // what is decoded (the source's link); empty: source_path
  std::filesystem::path model_file;            // the ".ts" file
  const common::RegularFile* model = nullptr;  // the file opened; null: read model_file by its name
  std::filesystem::path output;                // the WAV file to write (reserved by the caller)
  std::uint32_t model_rate = 48000;            // the rate the model works at
};

// Decodes, mixes to mono, resamples to the model's rate and back, runs the
// model, scales a peak above 1 to 0.95 and writes the file. An output too
// short to give one sample at the source's rate writes nothing: "RAVE
// inference failed: the output ({n} samples at {model rate} Hz) is shorter
// than one sample at {source rate} Hz".
common::Result<common::Json> run_mimik(const MimikJob& job);

}  // namespace velmora::app::tools::mimik
