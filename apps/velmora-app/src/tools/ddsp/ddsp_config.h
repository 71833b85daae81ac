#pragma once
// The configuration file of a PyTorch DDSP model, looked for in
// "../../../tools/model-tools/ddsp_tt/configs", then
// "tools/model-tools/ddsp_tt/configs" (against the working folder; a missing
// or unreadable folder is passed over). In each folder:
//   1. "{model}.yaml" when it exists;
//   2. else the first entry, in the folder's own order, whose name ends with
//      ".yaml" and whose stem (the name without every trailing ".yaml")
//      either begins the model name, or begins with the model name's first
//      six bytes (the whole name when shorter). Six bytes that would end
//      inside a multi-byte character end at the character before it.
// So violin_v2 takes violin.yaml, sax_al takes sax_alto.yaml, and a file
// named just ".yaml" matches every model.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/script/lookups.h"

namespace velmora::app::tools::ddsp {

// The name without every trailing ".yaml" ("a.yaml.yaml" -> "a", ".yaml" -> "").
std::string_view trim_yaml_suffix(std::string_view name);

// The first `bytes` bytes of `text`, moved back to a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes);

// The configuration of `model_name`, as an absolute path; none when no
// folder holds one.
std::optional<std::filesystem::path> find_ddsp_config(const script::LookupRoots& roots, std::string_view model_name);

}  // namespace velmora::app::tools::ddsp
