/*
 * Finds a model's configuration by trying two relative folders in order, each through config_in,
 * which prefers the exact file name and falls back to a loose match on file stems. File-system
 * errors are taken as "not here", so the search moves on or ends with no result.
 */
#include "tools/ddsp/ddsp_config.h"

#include <fmt/format.h>

#include <system_error>

namespace velmora::app::tools::ddsp {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kYaml = ".yaml";
constexpr std::size_t kPrefixBytes = 6;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::optional<fs::path> config_in(const fs::path& folder, std::string_view model_name) {
  std::error_code ec;
  const fs::path exact = folder / fmt::format("{}.yaml", model_name);
  if (fs::exists(exact, ec)) return exact;
  // The cut backs up to a character start, so for a name of five ASCII letters and a two-byte
  // letter the prefix is the five letters.
  const std::string_view prefix = utf8_prefix(model_name, kPrefixBytes);
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  // A failed increment turns the iterator into the end iterator, so an error midway ends the loop
  // as if the folder had no more entries.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kYaml)) continue;
    const std::string_view stem = trim_yaml_suffix(name);
    // The first test lets a short file name serve a longer model name; the second lets the model's
    // prefix find a longer file name. An empty stem passes the first test.
    if (model_name.starts_with(stem) || stem.starts_with(prefix)) return it->path();
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_yaml_suffix(std::string_view name) {
  while (name.ends_with(kYaml)) name.remove_suffix(kYaml.size());
  return name;
}

std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  // Past this check text[bytes] is a valid index, which the loop below relies on.
  if (text.size() <= bytes) return text;
  while (bytes > 0 && is_continuation_byte(text[bytes])) --bytes;
  return text.substr(0, bytes);
}

std::optional<fs::path> find_ddsp_config(const script::LookupRoots& roots, std::string_view model_name) {
  for (const fs::path& folder :
       {fs::path("../../../tools/model-tools/ddsp_tt/configs"), fs::path("tools/model-tools/ddsp_tt/configs")}) {
    if (!script::exists_at(roots, folder)) continue;
    if (auto found = config_in(roots.working_dir / folder, model_name)) return found;
  }
  return std::nullopt;
}

}  // namespace velmora::app::tools::ddsp
