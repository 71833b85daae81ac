/*
 * Lists the voice models on disk, each with a readable name. list_rvc_models scans the folder,
 * leaves out the helper models, takes display names from rvc_display_name and sorts by them.
 */
#include "tools/rvc/rvc_models.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "common/utf8.h"
#include "tools/transfer/model_files.h"

namespace velmora::app::tools::rvc {

namespace {

// The first match wins, so the order matters: "piano_to_guitar" is shown as "Guitar". Needles must
// be lower case, because they are searched for in the lower-cased name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kInstruments = {{
    {"guitar", "Guitar"},
    {"violin", "Violin"},
    {"sax", "Saxophone"},
    {"trumpet", "Trumpet"},
    {"piano", "Piano"},
    {"flute", "Flute"},
    {"cello", "Cello"},
}};

}  // namespace

std::string rvc_display_name(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [needle, display] : kInstruments) {
    if (lower.find(needle) != std::string::npos) return std::string(display);
  }
  std::string display(name);
  std::ranges::replace(display, '_', ' ');
  return display;
}

std::vector<RvcModelInfo> list_rvc_models(const std::filesystem::path& models_root) {
  auto files = transfer::scan_model_files(models_root / "rvc" / "onnx", "onnx", transfer::ScanErrors::Skip);
  std::vector<RvcModelInfo> models;
  if (!files) return models;
  for (auto& file : *files) {
    // The test is case-sensitive and matches anywhere in the name, so a voice model called
    // "my_rmvpe_voice" is left out too.
    if (file.name.find("hubert") != std::string::npos || file.name.find("rmvpe") != std::string::npos) continue;
    models.push_back({.name = common::lossy_utf8(file.name),
                      .display_name = common::lossy_utf8(rvc_display_name(file.name)),
                      .size_mb = file.size_mb});
  }
  // Several models may share a display name such as "Guitar"; the stable sort keeps those in scan
  // order.
  std::ranges::stable_sort(models, {}, &RvcModelInfo::display_name);
  return models;
}

}  // namespace velmora::app::tools::rvc
