#pragma once
// Every folder the application uses is derived here, from one `Home` value, so
// tests can hand in a temporary home instead of touching the real one.
//
// The desktop folders map onto the XDG base directories:
//   "Library/Application Support"  -> $XDG_DATA_HOME   (default ~/.local/share)
//   "Library/Logs/Velmora"         -> $XDG_STATE_HOME/Velmora (default ~/.local/state/Velmora)
//   "Documents"                    -> XDG documents folder (default ~/Documents)
// Every sub-folder and file name below them stays as the application names it.
// An XDG variable that holds a relative path is ignored, as the XDG base
// directory rules say.

#include <filesystem>
#include <optional>
#include <string>

namespace common::paths {

struct Environment {
  std::optional<std::string> home;             // HOME, or the user database's home
  std::optional<std::string> xdg_data_home;    // XDG_DATA_HOME
  std::optional<std::string> xdg_state_home;   // XDG_STATE_HOME
  std::optional<std::string> xdg_documents;    // XDG_DOCUMENTS_DIR (resolved)
  std::optional<std::string> xdg_runtime_dir;  // XDG_RUNTIME_DIR
  std::optional<std::string> tmpdir;           // TMPDIR
};

// Reads the process environment (and the user database for the home folder).
Environment from_process();

// Sets the environment that the functions below read; tests call this with a
// temporary home. `current()` starts as `from_process()`.
void set_current(Environment env);
const Environment& current();

// Convenience for tests: an environment whose every folder lies below `root`.
Environment under(const std::filesystem::path& root);

// The home folder when one is known.
std::optional<std::filesystem::path> home_dir();

// "Library/Application Support": the data folder; "./.local/share" when no home is known.
std::filesystem::path data_dir();

// "Library/Logs/Velmora": the log folder; "./Library/Logs/Velmora" when no home is known.
std::filesystem::path log_dir();

// "Documents": the user's documents folder.
std::filesystem::path documents_dir();

// The per-user runtime folder (XDG_RUNTIME_DIR), else the temporary folder.
std::filesystem::path runtime_dir();

// The temporary folder: TMPDIR, else "/tmp".
std::filesystem::path temp_dir();

}  // namespace common::paths
