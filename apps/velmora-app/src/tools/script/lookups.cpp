/*
 * Tries fixed places in order against roots passed in by the caller, so the answers depend on
 * those roots and the disk, not on the process's current folder. first_existing joins and tests
 * relative candidates; the resources folder is worked out only after they have failed. The PATH
 * and stem searches stand apart and take no roots.
 */
#include "tools/script/lookups.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace velmora::app::tools::script {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDevTools = "../../../tools/model-tools";
constexpr std::string_view kTools = "tools/model-tools";

fs::path against(const LookupRoots& roots, const fs::path& path) {
  // Joined but not normalised: working_dir /a/b/c/d with "../../../tools" gives
  // /a/b/c/d/../../../tools, and the system resolves the ".." when the path is used.
  return path.is_absolute() ? path : roots.working_dir / path;
}

common::Result<fs::path> find_script(const LookupRoots& roots, std::string_view name) {
  if (auto found = first_existing(roots, {fs::path(kDevTools) / name, fs::path(kTools) / name})) return *found;
  if (auto resources = find_resources_dir(roots)) {
    // The resources folder is already absolute, so the joined path can be returned as it is.
    if (exists_at(roots, *resources / name)) return *resources / name;
  }
  return common::fail(fmt::format("{} not found", name), "not_found");
}

}  // namespace

LookupRoots LookupRoots::of_process() {
  LookupRoots roots;
  std::error_code ec;
  roots.working_dir = fs::current_path(ec);
  // Without a readable working folder, "/" keeps working_dir absolute, which first_existing relies
  // on for absolute answers.
  if (ec) roots.working_dir = "/";
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) roots.executable = exe;
  return roots;
}

bool exists_at(const LookupRoots& roots, const fs::path& path) {
  std::error_code ec;
  return fs::exists(against(roots, path), ec) && !ec;
}

std::optional<fs::path> first_existing(const LookupRoots& roots, std::initializer_list<fs::path> candidates) {
  for (const auto& c : candidates) {
    if (exists_at(roots, c)) return against(roots, c);
  }
  return std::nullopt;
}

std::optional<fs::path> find_resources_dir(const LookupRoots& roots) {
  if (!roots.executable || !roots.executable->has_parent_path()) return std::nullopt;
  std::error_code ec;
  // An executable /opt/v/bin/velmora leads to /opt/v/share/velmora. canonical fails for a missing
  // folder, so it is the existence test as well.
  auto dir = fs::canonical(against(roots, roots.executable->parent_path() / kResourcesFromExecutable), ec);
  if (ec) return std::nullopt;
  return dir;
}

common::Result<fs::path> find_tools_python(const LookupRoots& roots) {
  if (auto found =
          first_existing(roots, {fs::path(kDevTools) / ".venv/bin/python", fs::path(kTools) / ".venv/bin/python"}))
    return *found;
  return common::fail("Proteus runtime not found", "not_found");
}

common::Result<fs::path> find_bsroformer_script(const LookupRoots& roots) {
  return find_script(roots, "bsroformer_inference.py");
}

common::Result<fs::path> find_marlwind_script(const LookupRoots& roots) {
  return find_script(roots, "marlwind_inference.py");
}

common::Result<fs::path> find_model_config_dir(const LookupRoots& roots) {
  if (auto found = first_existing(roots, {fs::path("../../../models/bs-roformer") / kBsRoformerSwFolder,
                                          fs::path("models/bs-roformer") / kBsRoformerSwFolder})) {
    return *found;
  }
  if (auto resources = find_resources_dir(roots)) return *resources;
  return common::fail("Model config not found for Tessel Core", "not_found");
}

fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  // "-x.wav" becomes "./-x.wav" here.
  if (ec) return path.is_absolute() ? path : fs::path(".") / path;
  return out;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // A name holding "/" is a path already, not something to search for.
  if (path == nullptr || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view folders(path);
  while (true) {
    const auto colon = folders.find(':');
    // For the last entry colon is npos, and substr then takes all that remains.
    const fs::path candidate = fs::path(folders.substr(0, colon)) / name;
    // An empty PATH entry leaves the candidate without a parent and is skipped, so it does not
    // stand for the working folder. Folders need their own test because X_OK succeeds on a folder
    // that may be entered.
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) {
      return absolute_path(candidate);
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> stem_wav_path(const fs::path& folder, std::string_view stem) {
  // The ending is added as text, not swapped in as an extension: stem "a.b" looks for "a.b.wav".
  const fs::path path = folder / fmt::format("{}.wav", stem);
  std::error_code ec;
  if (fs::exists(path, ec) && !ec) return path;
  return std::nullopt;
}

}  // namespace velmora::app::tools::script
