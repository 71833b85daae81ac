#include "platform/shell/asset_scope.h"

#include <optional>

namespace platform::shell {

namespace fs = std::filesystem;

namespace {

// Empty parts are dropped: "/a//b/" gives "a" and "b". The leading slash is lost too, which is why
// glob_match compares it beforehand.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= s.size()) {
    auto slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    if (slash > start) parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// "?" stands for exactly one byte. With "a*c" and "abcc", the star first takes nothing, then "b";
// "c" matches but one "c" is left over, so the star takes "bc" and the last "c" fits.
bool match_segment(std::string_view p, std::string_view s) {
  // Iterative wildcard match with backtracking on the last '*'.
  size_t pi = 0, si = 0;
  std::optional<size_t> star;
  size_t star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_s = si;
    } else if (star) {
      // Lets the last star take one more byte and retries the rest after it. star_s grows each
      // time, so the loop ends.
      pi = *star + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool match_parts(const std::vector<std::string_view>& p, size_t pi, const std::vector<std::string_view>& s, size_t si) {
  while (pi < p.size()) {
    if (p[pi] == "**") {
      // Any number of levels, including none.
      for (size_t k = si; k <= s.size(); ++k) {
        if (match_parts(p, pi + 1, s, k)) return true;
      }
      return false;
    }
    if (si >= s.size() || !match_segment(p[pi], s[si])) return false;
    ++pi;
    ++si;
  }
  return si == s.size();
}

// Resolves links in the part of the path that exists; if that fails, only "." and ".." are tidied
// up in the text.
fs::path real_folder(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// A lone "/" stays, as it would otherwise become an empty path.
std::string without_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  bool pattern_absolute = !pattern.empty() && pattern.front() == '/';
  bool path_absolute = !path.empty() && path.front() == '/';
  // After the split "a/b" and "/a/b" would look the same, so the difference is settled here.
  if (pattern_absolute != path_absolute) {
    // "**/x" may match an absolute path: "**" swallows the leading levels.
    if (!(pattern.starts_with("**") && path_absolute)) return false;
  }
  return match_parts(split(pattern), 0, split(path), 0);
}

AssetScope::AssetScope(std::vector<std::string> patterns, ScopeFolders folders)
    : patterns_(std::move(patterns)), home_(real_folder(folders.home)), extra_roots_(std::move(folders.extra_roots)) {
  const std::string home = without_trailing_slash(home_.string());
  const std::string docs = without_trailing_slash(real_folder(folders.documents).string());
  for (const std::string& raw : patterns_) {
    if (raw.starts_with("**/")) {
      unanchored_.push_back(raw);
      continue;
    }
    std::string p = raw;
    if (p.starts_with("$DOCUMENT")) {
      p = docs + p.substr(9);
    } else if (p.starts_with("$HOME")) {
      p = home + p.substr(5);
    }
    // Resolve the fixed folder in front of the first wildcard, so a pattern
    // below a linked folder ("~/Documents" -> elsewhere) matches real paths.
    auto wild = p.find_first_of("*?");
    auto cut = p.rfind('/', wild == std::string::npos ? p.size() : wild);
    if (cut != std::string::npos && cut > 0) {
      p = without_trailing_slash(real_folder(p.substr(0, cut)).string()) + p.substr(cut);
    }
    anchored_.push_back(std::move(p));
  }
}

bool AssetScope::allows(const fs::path& real_path) const {
  const std::string path = real_path.string();
  if (!real_path.is_absolute()) return false;
  for (const std::string& p : anchored_) {
    if (glob_match(p, path)) return true;
  }
  // Without such patterns the roots do not matter, and extra_roots_ need not be called.
  if (unanchored_.empty()) return false;
  std::vector<fs::path> roots;
  if (!home_.empty()) roots.push_back(home_);
  if (extra_roots_) {
    // Asked anew on each call, so a change in the roots takes effect without building a new scope.
    for (const fs::path& r : extra_roots_()) {
      if (!r.empty()) roots.push_back(real_folder(r));
    }
  }
  for (const fs::path& root : roots) {
    const std::string base = without_trailing_slash(root.string());
    if (base == "/") continue;  // the whole disk is never a root
    for (const std::string& tail : unanchored_) {
      if (glob_match(base + "/" + tail, path)) return true;
    }
  }
  return false;
}

}  // namespace platform::shell
