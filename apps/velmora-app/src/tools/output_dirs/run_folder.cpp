/*
 * Names a run's output folder after its source and time, then claims it on disk. The name is only
 * a wish: run_folder_name touches no file, and claim_run_folder settles the real path, so callers
 * must go on with the path it returns.
 */
#include "tools/output_dirs/run_folder.h"

#include <fmt/format.h>

#include <cstring>
#include <system_error>

#include "common/utf8.h"
#include "tools/output_dirs/numbered_folder.h"
#include "tools/output_dirs/time_stamp.h"
#include "tools/script/lookups.h"

namespace velmora::app::tools {

namespace fs = std::filesystem;

namespace {

// A bound on the suffixes tried, so that a folder that refuses every name
// (a full or odd file system) ends the run instead of looping.
constexpr int kMaxSuffix = 10000;

common::Error create_failed(std::string_view reason) {
  return common::Error{"io", fmt::format("Failed to create output dir: {}", reason)};
}

}  // namespace

std::string source_stem(const fs::path& source) {
  const fs::path name = source.filename();
  // A path ending in a slash has an empty file name; the empty stem then gives a folder name such
  // as "_20250314_093012".
  if (name.empty() || name == "." || name == "..") return {};
  return common::lossy_utf8(name.stem().string());
}

std::string run_folder_name(const fs::path& source, std::time_t when) {
  return fmt::format("{}_{}", source_stem(source),
                     local_time_stamp(std::chrono::system_clock::from_time_t(when), StampPrecision::Second));
}

common::Result<fs::path> claim_run_folder(const fs::path& wished) {
  const fs::path target = script::absolute_path(wished);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return common::fail(create_failed(ec.message()));
  // create_directories accepts a folder that already exists, so it makes the parents only; the
  // last component needs a creation that notices a taken name.
  auto made =
      create_numbered_folder(target.parent_path(), target.filename().string(), {.separator = "_", .most = kMaxSuffix});
  if (!made) return common::fail(create_failed(std::strerror(made.error().value())));
  return std::move(made->path);
}

}  // namespace velmora::app::tools
