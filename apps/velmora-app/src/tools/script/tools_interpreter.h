#pragma once
// The interpreter of the demucs and ensemble runs: the tools' own virtual
// environment ("../../../tools/model-tools/.venv/bin/python", then
// "tools/model-tools/.venv/bin/python"), else "python3" from the folders of
// PATH. The error is the system's text for a program that cannot be found
// ("No such file or directory"), for the caller's start message: a bare
// "python3" is never taken from the working folder.

#include <filesystem>

#include "common/result.h"
#include "tools/script/lookups.h"

namespace velmora::app::tools::script {

common::Result<std::filesystem::path> tools_python_or_path(const LookupRoots& roots);

}  // namespace velmora::app::tools::script
