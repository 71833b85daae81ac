#pragma once
// Where the timbre-transfer tools (mimik, RVC, DDSP) find their models,
// scripts and interpreter. Unlike the separation tools they look only in the
// development tree and the working folder, never beside the program.
//
// Models root, the first candidate that holds a "rave/torchscript" folder:
//   1. "../../../models"  (the development tree, against the working folder)
//   2. "models"           (against the working folder)
//   3. <data>/velmora/models, <data> being the paths module's data folder
//      ("./velmora/models" when no home folder is known)
// and "../../../models" when none does. RVC and DDSP models sit under the
// same root ("rvc/onnx", "ddsp/torchscript", "ddsp/tflite").
//
// Every answer is an absolute path (taken against the working folder), so a
// path handed to a script never reads as an option.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "tools/script/lookups.h"

namespace velmora::app::tools::transfer {

using script::LookupRoots;

// The shared models root of the three tools. Never fails.
std::filesystem::path find_rave_models_dir(const LookupRoots& roots);

// "../../../tools/model-tools/{name}", then "tools/model-tools/{name}"; else
// "{name} not found". Used for scripts and for the "ddsp_tt" folder.
common::Result<std::filesystem::path> find_transfer_script(const LookupRoots& roots, std::string_view name);

}  // namespace velmora::app::tools::transfer
