#pragma once
// The DDSP models under the models root (transfer/transfer_paths.h):
// PyTorch checkpoints ("ddsp/torchscript", extension "pth") run by the
// "pytorch" pipeline, and TFLite models ("ddsp/tflite", extension "tflite"),
// each offered through three pipelines: "google-pro", "google" and "tflite".

#include <filesystem>
#include <string>
#include <vector>

#include "common/json_record.h"

namespace velmora::app::tools::ddsp {

// Names that are not UTF-8 carry replacement characters.
struct DdspModelInfo {
  std::string name;          // the file name without its extension
  std::string display_name;  // "Saxophone"/"Violin" for PyTorch models naming them, else the name
  std::string description;
  std::string pipeline;  // the value to pass as `pipeline` to the transfer
  double size_mb = 0.0;
};

// Sorted, stable, by pipeline ("google-pro", "google", "pytorch", "tflite",
// any other last), then by display name byte-wise. Missing or unreadable
// folders and entries only shorten the list.
std::vector<DdspModelInfo> list_ddsp_models(const std::filesystem::path& models_root);

}  // namespace velmora::app::tools::ddsp

// Written as {"name", "displayName", "description", "pipeline", "sizeMb"}.
template <>
struct common::json::RecordOf<velmora::app::tools::ddsp::DdspModelInfo> {
  static const Record<velmora::app::tools::ddsp::DdspModelInfo>& get() {
    using velmora::app::tools::ddsp::DdspModelInfo;
    static const auto record = Record<DdspModelInfo>("DdspModelInfo")
                                   .required("name", &DdspModelInfo::name)
                                   .required("displayName", &DdspModelInfo::display_name)
                                   .required("description", &DdspModelInfo::description)
                                   .required("pipeline", &DdspModelInfo::pipeline)
                                   .required("sizeMb", &DdspModelInfo::size_mb);
    return record;
  }
};
