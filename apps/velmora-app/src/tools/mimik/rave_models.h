#pragma once
// The RAVE models of the mimik transfer: TorchScript modules, one ".ts" file
// each in "rave/torchscript" under the models root (transfer/transfer_paths.h),
// with an optional side file "{name}.meta.json" beside it:
//   {"description": "...", "sample_rate": 48000, "latent_dims": 16}
// Each key falls back to its default on its own ("RAVE model", 48000, 16)
// when absent or of another kind (a rate written 44100.0 is not an integer);
// a side file that is unreadable or not a JSON object gives all defaults.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_record.h"
#include "common/result.h"

namespace velmora::app::tools::mimik {

// Names that are not UTF-8 carry replacement characters.
struct RaveModelInfo {
  std::string name;      // the file name without ".ts": the model's name in the transfer
  std::string filename;  // the whole file name
  std::string description = "RAVE model";
  std::uint32_t sample_rate = 48000;
  std::uint32_t latent_dims = 16;
  double size_mb = 0.0;
};

// The models in name order (byte-wise, stable): regular files and links to
// them (a FIFO, a folder or a device named "*.ts" is left out); a missing
// folder gives an empty list. Errors: "Failed to read models dir: {}", "Failed to read dir
// entry: {}".
common::Result<std::vector<RaveModelInfo>> list_rave_model_files(const std::filesystem::path& models_root);

}  // namespace velmora::app::tools::mimik

// Written as {"name", "filename", "description", "sampleRate", "latentDims", "sizeMb"}.
template <>
struct common::json::RecordOf<velmora::app::tools::mimik::RaveModelInfo> {
  static const Record<velmora::app::tools::mimik::RaveModelInfo>& get() {
    using velmora::app::tools::mimik::RaveModelInfo;
    static const auto record = Record<RaveModelInfo>("RaveModelInfo")
                                   .required("name", &RaveModelInfo::name)
                                   .required("filename", &RaveModelInfo::filename)
                                   .required("description", &RaveModelInfo::description)
                                   .required("sampleRate", &RaveModelInfo::sample_rate)
                                   .required("latentDims", &RaveModelInfo::latent_dims)
                                   .required("sizeMb", &RaveModelInfo::size_mb);
    return record;
  }
};
