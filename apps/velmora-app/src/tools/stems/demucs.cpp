/*
 * Runs demucs as a child process and turns the files it leaves behind into a result. The caller's
 * selection is used twice: choose_stem_mode derives the mode from it, and run_demucs_split later
 * filters the reported stems by it. The mode then fixes the model, the table of expected files and
 * the stems that make up the accompaniment. Collecting starts only after the child has exited
 * successfully, and the instrumental mix comes last because it reads the files demucs wrote.
 */
#include "tools/stems/demucs.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "common/utf8.h"
#include "tools/output_dirs/run_folder.h"
#include "tools/script/file_size_mb.h"
#include "tools/script/script_runner.h"
#include "tools/script/tools_interpreter.h"
#include "tools/stems/demucs_output.h"
#include "tools/stems/mix_wav_stems.h"

namespace velmora::app::tools::stems {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmora_lib::tools::stems";

// The first column must match the file names demucs writes. "no_vocals" is reported as
// "instrumental", so this mode needs no mix.
constexpr std::array<StemRow, 2> kTwoStems = {{
    {"vocals", "Vocals", "vocals"},
    {"no_vocals", "Instrumental", "instrumental"},
}};
constexpr std::array<StemRow, 4> kFourStems = {{
    {"vocals", "Vocals", "vocals"},
    {"drums", "Drums", "drums"},
    {"bass", "Bass", "bass"},
    {"other", "Other", "other"},
}};
constexpr std::array<StemRow, 6> kSixStems = {{
    {"vocals", "Vocals", "vocals"},
    {"drums", "Drums", "drums"},
    {"bass", "Bass", "bass"},
    {"guitar", "Guitar", "guitar"},
    {"piano", "Piano", "piano"},
    {"other", "Other", "other"},
}};
// These names are looked up as files in the track folder, so each list has to stay equal to its
// stem table without "vocals".
constexpr std::array<std::string_view, 3> kFourAccompaniment = {"drums", "bass", "other"};
constexpr std::array<std::string_view, 5> kSixAccompaniment = {"drums", "bass", "guitar", "piano", "other"};

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// A path that cannot be examined counts as missing instead of throwing.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

std::string text_of(const fs::path& path) { return common::lossy_utf8(path.string()); }

}  // namespace

std::string_view model_name(DemucsStemMode mode) {
  return mode == DemucsStemMode::SixStems ? "htdemucs_6s" : "htdemucs";
}

std::span<const StemRow> stem_table(DemucsStemMode mode) {
  switch (mode) {
    case DemucsStemMode::TwoStems:
      return kTwoStems;
    case DemucsStemMode::SixStems:
      return kSixStems;
    case DemucsStemMode::FourStems:
      // Four stems is the fallback after the switch, so the function also returns a table for a
      // value outside the enumerators. accompaniment follows the same pattern.
      break;
  }
  return kFourStems;
}

std::span<const std::string_view> accompaniment(DemucsStemMode mode) {
  switch (mode) {
    case DemucsStemMode::TwoStems:
      return {};
    case DemucsStemMode::SixStems:
      return kSixAccompaniment;
    case DemucsStemMode::FourStems:
      break;
  }
  return kFourAccompaniment;
}

std::vector<std::string> default_selection() { return {"vocals", "instrumental", "drums", "bass"}; }

DemucsStemMode choose_stem_mode(const std::vector<std::string>& selection) {
  // Tested first because only the six-stem table has these two: "vocals" with "piano" needs
  // SixStems although "vocals" alone would give TwoStems.
  if (contains(selection, "guitar") || contains(selection, "piano")) return DemucsStemMode::SixStems;
  // all_of is true for an empty list, so without this line an empty selection would end up as
  // TwoStems.
  if (selection.empty()) return DemucsStemMode::FourStems;
  const bool two = std::all_of(selection.begin(), selection.end(),
                               [](const std::string& s) { return s == "vocals" || s == "instrumental"; });
  return two ? DemucsStemMode::TwoStems : DemucsStemMode::FourStems;
}

common::Result<DemucsResult> run_demucs_split(const DemucsSplit& split) {
  // From here on the claimed folder is used, not the wished one in split.run_dir.
  auto run_dir = claim_run_folder(split.run_dir);
  if (!run_dir) return common::fail(run_dir.error());

  const script::RunTexts texts{
      .start = "Failed to run demucs: {}. Is demucs installed? Run: cd tools/model-tools && uv pip install demucs",
      .wait = "Demucs process error: {}"};
  auto python = script::tools_python_or_path(split.roots);
  // A missing interpreter is reported with the same text as a failed start, so the user gets the
  // install hint in both cases.
  if (!python) return common::fail(fmt::format(fmt::runtime(texts.start), python.error().message));

  const std::string_view model = model_name(split.mode);
  script::ChildLaunch child{.program = *python,
                            .args = {"-m", "demucs", "-n", std::string(model), "--float32", "-o", run_dir->string()}};
  if (split.mode == DemucsStemMode::TwoStems) {
    child.args.emplace_back("--two-stems");
    child.args.emplace_back("vocals");
  }
  child.args.push_back(script::absolute_path(split.input).string());

  script::ScriptRun run{.child = std::move(child),
                        .on_stdout = {},  // demucs' own output: to /dev/null
                        .on_stderr = [progress = split.progress](script::LineReader& lines) {
                          // The string returned here is the stderr_text examined after the run.
                          return read_demucs_output(lines, progress);
                        }};
  auto outcome = script::run_script(std::move(run), texts);
  if (!outcome) return common::fail(outcome.error());
  if (!outcome->status.success()) {
    // Empty when no line on standard error looked like an error, for example when the child was
    // killed.
    if (outcome->stderr_text.empty()) return common::fail("Demucs failed with unknown error");
    return common::fail(fmt::format("Demucs failed: {}", outcome->stderr_text));
  }

  // Rebuilds the folder demucs names after the source: "song.live.flac" gives "song.live", as only
  // the last extension is removed.
  const fs::path track_dir = *run_dir / model / split.input.filename().stem();
  DemucsResult result{.stems = {},
                      .output_dir = text_of(track_dir),
                      .duration_ms = outcome->elapsed_ms,
                      .model_used = std::string(model)};
  for (const StemRow& row : stem_table(split.mode)) {
    fs::path file = track_dir / fmt::format("{}.wav", row.file);
    // The WAV file wins when both exist; the MP3 is only looked for in its absence.
    if (!file_exists(file)) file = track_dir / fmt::format("{}.mp3", row.file);
    if (!file_exists(file)) continue;
    // An unselected stem is left out of the result, but its file stays on disk.
    if (!contains(split.selection, row.stem_type)) continue;
    result.stems.push_back({.stem_type = std::string(row.stem_type),
                            .label = std::string(row.label),
                            .path = text_of(file),
                            .size_mb = script::file_size_mb(file)});
  }

  // The mix draws on every accompaniment stem found, selected or not: "guitar" with "instrumental"
  // still sums drums, bass, guitar, piano and other. Stems without a file are left out of the sum.
  if (split.mode != DemucsStemMode::TwoStems && contains(split.selection, "instrumental")) {
    std::vector<fs::path> inputs;
    for (std::string_view name : accompaniment(split.mode)) {
      if (auto wav = script::stem_wav_path(track_dir, name)) inputs.push_back(*wav);
    }
    if (!inputs.empty()) {
      const fs::path mixed = track_dir / "instrumental.wav";
      if (auto mix = mix_wav_stems(inputs, mixed)) {
        result.stems.push_back({.stem_type = "instrumental",
                                .label = "Instrumental",
                                .path = text_of(mixed),
                                .size_mb = script::file_size_mb(mixed)});
      } else {
        common::log::warn(kTarget, fmt::format("Failed to generate instrumental mix: {}", mix.error().message));
      }
    }
  }
  return result;
}

}  // namespace velmora::app::tools::stems
