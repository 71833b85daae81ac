#pragma once
// What the build tooling embeds in the program: the application version and
// the build manifest (one JSON object).

#include <string_view>

namespace velmora::app {

// The application version, "major.minor.patch" (with pre-release and build
// metadata when present).
std::string_view app_version();

// The embedded build manifest text, exactly as the build wrote it.
std::string_view embedded_build_manifest();

}  // namespace velmora::app
