#include "tools/transfer/output_names.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "common/os_error.h"
#include "common/regular_file.h"
#include "tools/output_dirs/numbered_folder.h"

namespace velmora::app::tools::transfer {

namespace fs = std::filesystem;

namespace {

constexpr int kMostVariants = 100000;

// The names reserved by the calls that are running now.
struct Reserved {
  std::mutex mutex;
  std::set<fs::path> paths;
};

Reserved& reserved() {
  static Reserved instance;
  return instance;
}

// True when some entry (a dangling link included) holds the path.
bool taken_on_disk(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

}  // namespace

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string source_stem(const fs::path& source) { return source.stem().string(); }

common::Result<std::string> source_folder_name(const std::string& source_path) {
  std::error_code ec;
  std::string name = source_stem(source_path);
  if (!fs::exists(fs::path(source_path), ec) || !is_plain_name(name)) {
    return common::fail(fmt::format("Source file not found: {}", source_path), "not_found");
  }
  return name;
}

common::Result<void> check_source_file(const std::string& source_path) {
  auto file = common::open_regular_file(source_path);
  if (!file) return common::fail(fmt::format("Failed to open audio file: {}", file.error().text()), "io");
  return {};
}

OutputReservation::OutputReservation(OutputReservation&& other) noexcept : path_(std::exchange(other.path_, {})) {}

OutputReservation& OutputReservation::operator=(OutputReservation&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

OutputReservation::~OutputReservation() { release(); }

void OutputReservation::release() {
  if (path_.empty()) return;
  auto& r = reserved();
  std::lock_guard lock(r.mutex);
  r.paths.erase(path_);
  path_.clear();
}

common::Result<OutputReservation> reserve_output_path(const fs::path& wanted) {
  const fs::path folder = wanted.parent_path();
  const std::string stem = wanted.stem().string();
  const std::string extension = wanted.extension().string();
  auto& r = reserved();
  std::lock_guard lock(r.mutex);
  for (int n = 1; n <= kMostVariants; ++n) {
    const fs::path candidate = n == 1 ? wanted : folder / (numbered_name(stem, n, "_") + extension);
    if (r.paths.contains(candidate) || taken_on_disk(candidate)) continue;
    r.paths.insert(candidate);
    return OutputReservation(candidate);
  }
  return common::fail(fmt::format("No free output name for {}", wanted.string()), "exists");
}

common::Result<OutputReservation> reserve_output_in(const fs::path& folder, std::string_view file_name) {
  auto output = reserve_output_path(folder / file_name);
  if (!output) return output;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::fail("Failed to create output dir: " + common::os_error_text(ec), "io");
  return output;
}

}  // namespace velmora::app::tools::transfer
