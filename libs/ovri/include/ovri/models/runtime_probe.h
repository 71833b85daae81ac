#pragma once
// The Python interpreter of the proteus runtime: where it lives, and whether
// it is present and actually starts.

#include <filesystem>

namespace ovri::models {

// folder / ".proteus-deps" / "bin" / "python" (no file-system access).
std::filesystem::path proteus_python_path(const std::filesystem::path& runtime_dir);

// True when the interpreter exists and `python -c "import sys; print(sys.version)"`
// ends normally with status 0. Every failure is false; nothing is logged.
// Blocking: it starts the interpreter and waits for it.
bool probe_proteus_runtime(const std::filesystem::path& runtime_dir);

}  // namespace ovri::models
