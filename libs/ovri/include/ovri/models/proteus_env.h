#pragma once
// The Python interpreter of the proteus environment (the folder the
// separation scripts' interpreter lives in): where it lives, and whether it
// is present and actually starts.

#include <filesystem>

namespace ovri::models {

// folder / ".proteus-deps" / "bin" / "python" (no file-system access).
std::filesystem::path proteus_python_path(const std::filesystem::path& env_dir);

// True when the interpreter exists and `python -c "import sys; print(sys.version)"`
// ends normally with status 0. Every failure is false; nothing is logged.
// Blocking: it starts the interpreter and waits for it.
bool probe_proteus_env(const std::filesystem::path& env_dir);

}  // namespace ovri::models
