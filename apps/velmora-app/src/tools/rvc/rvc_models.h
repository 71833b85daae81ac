#pragma once
// The RVC voice models: ONNX files in "rvc/onnx" under the models root
// (transfer/transfer_paths.h), except the shared feature model and the
// pitch models (names holding "hubert" or "rmvpe").

#include <filesystem>
#include <string>
#include <vector>

#include "common/json_record.h"

namespace velmora::app::tools::rvc {

inline constexpr std::string_view kRvcDescription = "RVC — Neural vocoder timbre transfer (best quality)";

// Names that are not UTF-8 carry replacement characters.
struct RvcModelInfo {
  std::string name;          // the file name without ".onnx"
  std::string display_name;  // the instrument the name mentions, else the name with "_" as spaces
  std::string description = std::string(kRvcDescription);
  double size_mb = 0.0;
};

// The instrument a model name mentions, tested on the lower-cased name in
// this order: guitar, violin, sax, trumpet, piano, flute, cello; otherwise
// the name with every "_" replaced by a space.
std::string rvc_display_name(std::string_view name);

// The voice models in displayName order (byte-wise, stable). A missing or
// unreadable folder, or unreadable entries, only shorten the list.
std::vector<RvcModelInfo> list_rvc_models(const std::filesystem::path& models_root);

}  // namespace velmora::app::tools::rvc

// Written as {"name", "displayName", "description", "sizeMb"}.
template <>
struct common::json::RecordOf<velmora::app::tools::rvc::RvcModelInfo> {
  static const Record<velmora::app::tools::rvc::RvcModelInfo>& get() {
    using velmora::app::tools::rvc::RvcModelInfo;
    static const auto record = Record<RvcModelInfo>("RvcModelInfo")
                                   .required("name", &RvcModelInfo::name)
                                   .required("displayName", &RvcModelInfo::display_name)
                                   .required("description", &RvcModelInfo::description)
                                   .required("sizeMb", &RvcModelInfo::size_mb);
    return record;
  }
};
