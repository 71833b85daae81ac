/*
 * Answers where data, logs, documents and temporary files belong. An Environment, read from the
 * process or laid out below a given root, is held in g_current, and the folder functions look it
 * up through current(). Without a set_current() call the first lookup fills it from the process,
 * and later changes to the environment variables go unseen. The folder functions only build paths;
 * they create nothing on disk.
 */
#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace common::paths {

namespace fs = std::filesystem;
namespace {

// An empty variable counts as unset, so the callers' fallbacks apply to it too.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// An XDG base directory: only an absolute path counts; a relative one is
// ignored as if unset (the XDG rule).
std::optional<std::string> xdg_env(const char* name) {
  // env() has already dropped the empty string, so front() has a character to read.
  auto v = env(name);
  if (!v || v->front() != '/') return std::nullopt;
  return v;
}

std::optional<std::string> user_db_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it knows no limit. The strings in `pw` point into this buffer, so the
  // folder is copied out before it goes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // A user without an entry gives 0 as well, with `out` left null.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) return std::nullopt;
  if (out->pw_dir == nullptr || *out->pw_dir == '\0') return std::nullopt;
  return std::string(out->pw_dir);
}

// XDG_DOCUMENTS_DIR from ~/.config/user-dirs.dirs ("$HOME/Documents" style).
std::optional<std::string> documents_from_user_dirs(const std::optional<std::string>& home) {
  if (auto v = xdg_env("XDG_DOCUMENTS_DIR")) return v;
  if (!home) return std::nullopt;
  fs::path config = xdg_env("XDG_CONFIG_HOME").value_or(*home + "/.config");
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=\"";
  while (std::getline(in, line)) {
    // The match is anchored at the start, so a line beginning with # is passed over.
    if (line.rfind(key, 0) != 0 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // With the home /home/u, $HOME/Docs becomes /home/u/Docs.
    if (value.rfind("$HOME", 0) == 0) value = *home + value.substr(5);
    // A value that is still relative is skipped and the search goes on; the first absolute one
    // wins.
    if (!value.empty() && value.front() == '/') return value;
  }
  return std::nullopt;
}

std::mutex g_mutex;
std::optional<Environment> g_current;

}  // namespace

Environment from_process() {
  Environment e;
  e.home = env("HOME");
  if (!e.home) e.home = user_db_home();
  e.xdg_data_home = xdg_env("XDG_DATA_HOME");
  e.xdg_state_home = xdg_env("XDG_STATE_HOME");
  // Needs e.home settled first, as both the config folder and $HOME are resolved against it.
  e.xdg_documents = documents_from_user_dirs(e.home);
  e.xdg_runtime_dir = xdg_env("XDG_RUNTIME_DIR");
  // Read with env(), so unlike the XDG folders a relative TMPDIR is accepted.
  e.tmpdir = env("TMPDIR");
  return e;
}

void set_current(Environment env) {
  std::lock_guard lock(g_mutex);
  g_current = std::move(env);
}

const Environment& current() {
  std::lock_guard lock(g_mutex);
  if (!g_current) g_current = from_process();
  return *g_current;
}

// Fills every field, so no folder function falls back to a default outside `root`.
Environment under(const fs::path& root) {
  Environment e;
  e.home = (root / "home").string();
  e.xdg_data_home = (root / "home/.local/share").string();
  e.xdg_state_home = (root / "home/.local/state").string();
  e.xdg_documents = (root / "home/Documents").string();
  e.xdg_runtime_dir = (root / "run").string();
  e.tmpdir = (root / "tmp").string();
  return e;
}

std::optional<fs::path> home_dir() {
  const auto& e = current();
  if (!e.home) return std::nullopt;
  return fs::path(*e.home);
}

fs::path data_dir() {
  const auto& e = current();
  if (e.xdg_data_home) return *e.xdg_data_home;
  // Without a home the working folder takes its place: the store, its marker
  // and the model cache stay together below ./.local/share.
  return fs::path(e.home.value_or(".")) / ".local/share";
}

fs::path log_dir() {
  const auto& e = current();
  if (e.xdg_state_home) return fs::path(*e.xdg_state_home) / "Velmora";
  if (e.home) return fs::path(*e.home) / ".local/state/Velmora";
  return "./Library/Logs/Velmora";
}

fs::path documents_dir() {
  const auto& e = current();
  if (e.xdg_documents) return *e.xdg_documents;
  if (e.home) return fs::path(*e.home) / "Documents";
  return "Documents";
}

fs::path temp_dir() {
  const auto& e = current();
  if (e.tmpdir) return *e.tmpdir;
  return "/tmp";
}

fs::path runtime_dir() {
  const auto& e = current();
  if (e.xdg_runtime_dir) return *e.xdg_runtime_dir;
  return temp_dir();
}

}  // namespace common::paths
