/*
 * Opens a transfer's source and hands out output paths that no two running calls share. A
 * process-wide set under one mutex holds the reserved paths: reserve_output_path adds a path and
 * wraps it in a move-only object, whose end takes it out again. Opening a source does not touch
 * that set; it checks the source and the output drive, each with the same deadline value.
 */
#include "tools/transfer/output_names.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "common/os_error.h"
#include "tools/output_dirs/numbered_folder.h"
#include "tools/output_dirs/output_dirs.h"
#include "velmora/fs/store/drive_deadline.h"

namespace velmora::app::tools::transfer {

namespace fs = std::filesystem;

namespace {

// Bounds the search, which runs with the mutex held; the plain name counts as the first variant.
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
  // A NUL would cut the path short in system calls that take C strings, so the entry opened would
  // not be the one named.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string source_stem(const fs::path& source) { return source.stem().string(); }

common::Result<TransferSource> open_transfer_source(const std::string& source_path,
                                                    std::chrono::milliseconds deadline) {
  using Kind = velmora::fs::store::DriveFileError::Kind;
  const auto not_found = [&] {
    return common::fail(fmt::format("Source file not found: {}", source_path), "not_found");
  };
  std::string name = source_stem(source_path);
  auto handed = script::HandedSource::open(source_path, deadline);
  if (!handed && handed.error().kind == Kind::Missing) return not_found();
  if (!handed && handed.error().kind == Kind::NoAnswer) return common::fail(handed.error().text, "no_answer");
  // Checked after the open, so a missing source or a silent drive is reported first.
  if (!is_plain_name(name)) return not_found();
  if (!velmora::fs::store::drive_answers(mimik_output_dir(), deadline)) {
    return common::fail(velmora::fs::store::drive_not_responding(deadline), "no_answer");
  }
  // The error is a placeholder, as the member needs some value at once; both branches below
  // replace it.
  TransferSource source{.folder_name = std::move(name), .handed = std::unexpected(common::Error{})};
  if (handed) {
    source.handed = std::move(*handed);
  } else {
    source.handed = std::unexpected(
        common::Error{"io", fmt::format("Failed to open audio file: {}", std::move(handed.error().text))});
  }
  return source;
}

// The exchange leaves the source with an empty path, which marks it as owning nothing, so one
// reservation is never released twice.
OutputReservation::OutputReservation(OutputReservation&& other) noexcept : path_(std::exchange(other.path_, {})) {}

OutputReservation& OutputReservation::operator=(OutputReservation&& other) noexcept {
  // Without this test a self-move would release the path and lose it.
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

OutputReservation::~OutputReservation() { release(); }

void OutputReservation::release() {
  // Must come before the lock: reserve_output_path returns while holding the mutex, and the
  // emptied temporary it moves from is destroyed then. Locking here would block on a mutex this
  // thread already holds.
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
    // The check and the insert share one lock, so two threads cannot both find a name free. With
    // song.wav on disk and song_2.wav reserved, the result is song_3.wav.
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
  // Returning here destroys the reservation, which frees the name again.
  if (ec) return common::fail("Failed to create output dir: " + common::os_error_text(ec), "io");
  return output;
}

}  // namespace velmora::app::tools::transfer
