#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD], no prefix, no blanks)
// and their order: semantic-versioning 2.0.0 precedence, then the build part
// (compared the same way; no build part ranks below any build part).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build identifiers
};

// The version, or an error whose text describes what is wrong.
common::Result<Version> parse_version(std::string_view text);

// Total order: precedence first, the build part decides ties.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace common::semver
