// Artist, title and format from a file's name.
#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"
#include "velmora/audio/metadata.h"

namespace velmora::audio {

namespace fs = std::filesystem;

namespace {

// The check for an empty part is needed: every string ends with the empty one, so the loop would
// not end.
void trim_end_repeats(std::string& s, std::string_view part) {
  while (!part.empty() && s.ends_with(part)) s.resize(s.size() - part.size());
}

// The last component as a path's text names it: separators repeated or at the
// end and "." parts do not count; none for "..", "/" or nothing.
std::optional<std::string> file_name(const fs::path& path) {
  // The parts are views into the path's own text, hence the copy on return. For "/a/b/./" the
  // parts are "a" and "b", and the result is "b".
  const std::string& text = path.native();
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view part = std::string_view(text).substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = end + 1;
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

// A name split at its last dot: (stem, extension). A name whose only dot is
// its first character has no extension.
std::pair<std::string, std::optional<std::string>> split_extension(const std::string& name) {
  // "a.b.wav" gives "a.b" and "wav", ".wav" stays whole without an extension, and "a." has an
  // extension that is present but empty.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string underscores_to_spaces(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// One pass of the cleaning rules.
std::string clean_once(std::string name) {
  static constexpr std::array<std::string_view, 13> kEndings = {"_FINAL",  "_final",  "_Final", "_master", "_Master",
                                                                "_MASTER", "_mix",    "_Mix",   "_MIX",    "_mastered",
                                                                "_bounce", "_export", "_render"};
  // Each ending is tried once, in list order: "Song_mix_final" loses both, since "_final" comes
  // before "_mix", while "Song_final_mix" keeps "_final" until the next pass.
  for (auto ending : kEndings) {
    if (name.ends_with(ending)) name.resize(name.size() - ending.size());
  }
  // Version mark: "_v", "_V", then digits.
  size_t digits = name.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
  const std::string_view before = std::string_view(name).substr(0, digits);
  if (before.ends_with("_v") || before.ends_with("_V")) {
    // Cutting the digits leaves the mark itself at the end, where the trims take it with any
    // repeats: "Song_v2" becomes "Song_v", then "Song".
    name.resize(digits);
    trim_end_repeats(name, "_v");
    trim_end_repeats(name, "_V");
  }
  // Copy number: "(3)", "()".
  if (name.ends_with(')')) {
    const size_t open = name.rfind('(');
    if (open != std::string::npos) {
      // The name ends with ")", so an opening bracket found lies before it and the length cannot
      // go below zero. In "Song (3)" the bracket is at 5 and the size is 8, which leaves one
      // character, "3".
      const std::string_view inside = std::string_view(name).substr(open + 1, name.size() - open - 2);
      if (std::all_of(inside.begin(), inside.end(), [](char c) { return c >= '0' && c <= '9'; })) name.resize(open);
    }
  }
  std::string out(common::trim(name));
  trim_end_repeats(out, "_");
  trim_end_repeats(out, "-");
  return std::string(common::trim(out));
}

// Both parts trimmed and non-empty.
std::optional<std::pair<std::string_view, std::string_view>> split_at(std::string_view name, std::string_view sep) {
  // Splits at the first separator only: "A - B - C" gives "A" and "B - C". The results are views
  // into name, so the caller must keep that text alive.
  const size_t at = name.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view a = common::trim(name.substr(0, at));
  const std::string_view b = common::trim(name.substr(at + sep.size()));
  if (a.empty() || b.empty()) return std::nullopt;
  return std::pair(a, b);
}

}  // namespace

// Repeats the pass until nothing changes, because removing one mark can uncover another:
// "Song_mix_v2" becomes "Song_mix", then "Song". A pass only ever shortens the text, so the loop
// ends.
std::string clean_file_stem(std::string stem) {
  for (;;) {
    std::string next = clean_once(stem);
    if (next == stem) return next;
    stem = std::move(next);
  }
}

// Cleaning comes before splitting, so that marks at the end do not land in the title.
// "my_band_-_my_song_v2.wav" gives "my band" and "my song"; around " - " underscores stay as they
// are. A path without a name, or a stem that is not valid UTF-8, counts as "Untitled".
NameFromFile name_from_file(const fs::path& path) {
  std::string stem = "Untitled";
  if (auto name = file_name(path)) {
    std::string candidate = split_extension(*name).first;
    if (common::is_valid_utf8(candidate)) stem = std::move(candidate);
  }
  const std::string cleaned = clean_file_stem(std::move(stem));
  if (auto parts = split_at(cleaned, " - ")) return {std::string(parts->first), std::string(parts->second)};
  if (auto parts = split_at(cleaned, "_-_")) {
    return {underscores_to_spaces(parts->first), underscores_to_spaces(parts->second)};
  }
  return {std::string(kUnknownArtist), underscores_to_spaces(cleaned)};
}

// Gives the extension in lower case, or none when it is absent or not valid UTF-8.
std::optional<std::string> format_from_path(const fs::path& path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  auto extension = split_extension(*name).second;
  if (!extension || !common::is_valid_utf8(*extension)) return std::nullopt;
  std::transform(extension->begin(), extension->end(), extension->begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

}  // namespace velmora::audio
