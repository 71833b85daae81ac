#pragma once
// The shell's own small commands: the build manifest, the web inspector and
// the drag-out icon.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "lib/router.h"

namespace velmora::app::commands::devtools {

// {"manifest": {"version": ...}, "buildInfo": ...}; an embedded text that is
// not JSON yields the fallback build information.
common::Json app_manifest(std::string_view version, std::string_view embedded_manifest);

// The drag icon file: written once per process, only when nothing is at its
// path yet, in the user's runtime folder (private to the user), never through
// an existing link.
class DragIcon {
 public:
  explicit DragIcon(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // The icon path; the first call writes the file.
  const std::string& path();

 private:
  std::filesystem::path folder_;
  std::once_flag once_;
  std::string path_;
};

inline constexpr std::string_view kDragIconName = "velmora-drag-icon.png";

void register_commands(Router& router);

}  // namespace velmora::app::commands::devtools
