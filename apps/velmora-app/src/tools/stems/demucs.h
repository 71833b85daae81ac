#pragma once
// The demucs split: demucs runs as "python -m demucs" into a new run folder,
// its progress bar becomes "stems-progress" reports, the stem files it wrote
// are collected, and an "instrumental.wav" is mixed from the accompaniment
// stems when the caller asked for "instrumental".
//
// Command line after the interpreter (paths absolute):
//   "-m", "demucs", "-n", the mode's model, "--float32", "-o", the run
//   folder, ["--two-stems", "vocals" for TwoStems], the source.
// The interpreter is the tools' own virtual environment or "python3" from
// PATH (tools/script/tools_interpreter.h). demucs' standard output goes to
// /dev/null; its standard error is read by read_demucs_output.
//
// demucs writes "<run folder>/<model>/<source stem>/<file>.wav" (or ".mp3"),
// one file per row of the mode's stem table.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tools/progress/stems_progress.h"
#include "tools/script/lookups.h"
#include "tools/script/script_result.h"

namespace velmora::app::tools::stems {

enum class DemucsStemMode : std::uint8_t { TwoStems = 0, FourStems = 1, SixStems = 2 };

// One file demucs writes: its base name, the label shown, the stem type reported.
struct StemRow {
  std::string_view file;
  std::string_view label;
  std::string_view stem_type;
};

// "htdemucs" for two and four stems, "htdemucs_6s" for six.
std::string_view model_name(DemucsStemMode mode);
// The mode's files, in the order they are reported.
std::span<const StemRow> stem_table(DemucsStemMode mode);
// The stems the instrumental mix sums, in order (none for TwoStems, whose
// "no_vocals" already is the instrumental).
std::span<const std::string_view> accompaniment(DemucsStemMode mode);

// When the caller names no stems: "vocals", "instrumental", "drums", "bass".
std::vector<std::string> default_selection();

// "guitar" or "piano" anywhere: SixStems; else an empty list: FourStems;
// else only "vocals"/"instrumental": TwoStems; else FourStems. Exact,
// case-sensitive texts.
DemucsStemMode choose_stem_mode(const std::vector<std::string>& selection);

struct DemucsTag {
  static constexpr const char* kResult = "DemucsResult";
  static constexpr const char* kStem = "DemucsStem";
};
// {stems, outputDir (the track folder), durationMs, modelUsed}.
using DemucsResult = script::ScriptResult<DemucsTag>;
using DemucsStem = script::ScriptStem<DemucsTag>;

struct DemucsSplit {
  std::filesystem::path input;    // the song
  std::filesystem::path run_dir;  // the wished run folder: claimed as new (tools/output_dirs/run_folder.h)
  DemucsStemMode mode = DemucsStemMode::FourStems;
  std::vector<std::string> selection;   // stem types to report
  progress::ProgressCallback progress;  // "Separating" with demucs' percent; may be empty
  script::LookupRoots roots = script::LookupRoots::of_process();
};

// Errors: "Failed to create output dir: {}", "Failed to run demucs: {}. Is
// demucs installed? Run: cd tools/model-tools && uv pip install demucs",
// "Demucs process error: {}", "Demucs failed: {}" (the error lines),
// "Demucs failed with unknown error". A missing stem file is skipped; a mix
// that fails is logged ("Failed to generate instrumental mix: {}") and the
// run still succeeds without it. Files demucs wrote stay on every road.
// No time-out and no cancel: demucs runs to its end. Blocking.
common::Result<DemucsResult> run_demucs_split(const DemucsSplit& split);

}  // namespace velmora::app::tools::stems
