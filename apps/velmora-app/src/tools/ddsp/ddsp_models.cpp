/*
 * Builds the model list by scanning two folders, one for each model format, and then sorting the
 * combined result. A PyTorch file gives one entry, while a TFLite file gives one for each row of
 * kTfLitePipelines. With one file of each kind the list has four entries, in the order google-pro,
 * google, pytorch, tflite.
 */
#include "tools/ddsp/ddsp_models.h"

#include <algorithm>
#include <array>

#include "common/utf8.h"
#include "tools/transfer/model_files.h"

namespace velmora::app::tools::ddsp {

namespace {

// The first value of a row is the pipeline id that ddsp_transfer compares against, so a change
// here needs the same change there and in kPipelineOrder.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTfLitePipelines = {{
    {"google-pro", "Preprocessor (denoise, octave-shift, normalize) + Google DDSP synth"},
    {"google", "Google Magenta — TFLite + reference DDSP synth (raw input)"},
    {"tflite", "TFLite + custom Python synth (experimental)"},
}};

constexpr std::array<std::string_view, 4> kPipelineOrder = {"google-pro", "google", "pytorch", "tflite"};

// The rank is the position in kPipelineOrder: "google" gives 1. An unknown pipeline gives 4, the
// array's size, and so sorts last.
std::size_t pipeline_rank(std::string_view pipeline) {
  return static_cast<std::size_t>(std::ranges::find(kPipelineOrder, pipeline) - kPipelineOrder.begin());
}

// The match is case-sensitive and tries "sax" first, so "sax_violin" shows as "Saxophone" and
// "Sax" keeps its own name.
std::string pytorch_display_name(const std::string& name) {
  if (name.find("sax") != std::string::npos) return "Saxophone";
  if (name.find("violin") != std::string::npos) return "Violin";
  return name;
}

}  // namespace

std::vector<DdspModelInfo> list_ddsp_models(const std::filesystem::path& models_root) {
  std::vector<DdspModelInfo> models;
  const auto skip = transfer::ScanErrors::Skip;
  // A scan that returns no list only leaves out this folder's entries; the other folder is still
  // read.
  if (auto files = transfer::scan_model_files(models_root / "ddsp" / "torchscript", "pth", skip)) {
    for (auto& file : *files) {
      models.push_back({.name = common::lossy_utf8(file.name),
                        .display_name = common::lossy_utf8(pytorch_display_name(file.name)),
                        .description = "PyTorch DDSP — 48kHz, integrated CREPE pitch extraction",
                        .pipeline = "pytorch",
                        .size_mb = file.size_mb});
    }
  }
  if (auto files = transfer::scan_model_files(models_root / "ddsp" / "tflite", "tflite", skip)) {
    for (auto& file : *files) {
      for (const auto& [pipeline, description] : kTfLitePipelines) {
        models.push_back({.name = common::lossy_utf8(file.name),
                          .display_name = common::lossy_utf8(file.name),
                          .description = std::string(description),
                          .pipeline = std::string(pipeline),
                          .size_mb = file.size_mb});
      }
    }
  }
  // Two PyTorch models such as "sax_a" and "sax_b" share the display name "Saxophone" and compare
  // equal. The stable sort keeps them in scan order.
  std::ranges::stable_sort(models, [](const DdspModelInfo& a, const DdspModelInfo& b) {
    const std::size_t rank_a = pipeline_rank(a.pipeline);
    const std::size_t rank_b = pipeline_rank(b.pipeline);
    if (rank_a != rank_b) return rank_a < rank_b;
    return a.display_name < b.display_name;
  });
  return models;
}

}  // namespace velmora::app::tools::ddsp
