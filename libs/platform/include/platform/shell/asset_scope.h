#pragma once
// Which local files the asset scheme may hand to the page: glob patterns over
// real (symbolic-link-free) absolute paths.
//
// Patterns: "$DOCUMENT" and "$HOME" stand for the documents and home folders;
// "**" matches any number of path levels, "*" any run of characters within one
// level, "?" one character. A pattern that starts with "**/" (any folder of
// the disk) is matched only below the home folder and the extra roots (the
// registered storage folders), never across the whole file system.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

// Glob match of a whole '/'-separated path.
bool glob_match(std::string_view pattern, std::string_view path);

struct ScopeFolders {
  std::filesystem::path home;
  std::filesystem::path documents;
  // Further folders below which the "**/..." patterns apply; read on every
  // request, so folders registered later count. May be empty.
  std::function<std::vector<std::filesystem::path>()> extra_roots;
};

class AssetScope {
 public:
  AssetScope() = default;
  AssetScope(std::vector<std::string> patterns, ScopeFolders folders);

  // `real_path` must be absolute and already resolved (std::filesystem::canonical).
  bool allows(const std::filesystem::path& real_path) const;

  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  std::vector<std::string> patterns_;    // as configured
  std::vector<std::string> anchored_;    // variables replaced by real folders
  std::vector<std::string> unanchored_;  // the "**/..." tails
  std::filesystem::path home_;
  std::function<std::vector<std::filesystem::path>()> extra_roots_;
};

}  // namespace platform::shell
