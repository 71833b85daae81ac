/*
 * Opens the song first, then makes a private folder and in it a symlink to the open descriptor, so
 * the link is made only for a file already held. A failure inside open happens before any object
 * exists, so open removes the folder itself. Afterwards the object holds the file, folder and link
 * together, and an empty folder_ marks one with nothing to remove, as a move leaves it.
 */
#include "tools/script/handed_source.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "common/paths.h"

namespace velmora::app::tools::script {

namespace {

namespace fs = std::filesystem;
using velmora::fs::store::DriveFileError;

// A new folder only we can enter, under the runtime folder (else the
// temporary one). Empty when neither takes one; `error` then holds errno.
fs::path private_folder(int& error) {
  for (const fs::path& base : {common::paths::runtime_dir(), common::paths::temp_dir()}) {
    std::error_code ec;
    // A failure here needs no check: mkdtemp then fails too and supplies the errno.
    fs::create_directories(base, ec);
    std::string name = (base / "velmora-source-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) return name;  // mkdtemp makes it 0700
    error = errno;
  }
  return {};
}

}  // namespace

std::expected<HandedSource, DriveFileError> HandedSource::open(const fs::path& path,
                                                               std::chrono::milliseconds deadline) {
  auto file = velmora::fs::store::open_on_drive(path, deadline);
  if (!file) return std::unexpected(std::move(file.error()));
  int error = 0;
  fs::path folder = private_folder(error);
  if (folder.empty()) return std::unexpected(DriveFileError{DriveFileError::Kind::Unreadable, std::strerror(error)});
  fs::path link = folder / path.filename();
  // Process 4242 with descriptor 7 gives /proc/4242/fd/7. The pid is spelled out because
  // /proc/self would mean the child once the child follows the link.
  const std::string target = fmt::format("/proc/{}/fd/{}", ::getpid(), file->fd.get());
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    // Saved first, since removing the folder may change errno.
    error = errno;
    std::error_code ec;
    fs::remove(folder, ec);
    return std::unexpected(DriveFileError{DriveFileError::Kind::Unreadable, std::strerror(error)});
  }
  return HandedSource(std::move(*file), std::move(folder), std::move(link));
}

HandedSource::HandedSource(HandedSource&& other) noexcept
    : file_(std::move(other.file_)), folder_(std::exchange(other.folder_, {})), link_(std::exchange(other.link_, {})) {}

HandedSource& HandedSource::operator=(HandedSource&& other) noexcept {
  if (this != &other) {
    remove();
    file_ = std::move(other.file_);
    folder_ = std::exchange(other.folder_, {});
    link_ = std::exchange(other.link_, {});
  }
  return *this;
}

HandedSource::~HandedSource() { remove(); }

void HandedSource::remove() {
  if (folder_.empty()) return;
  std::error_code ec;
  // The link goes first because remove takes only an empty folder; it removes the link itself, not
  // the song.
  fs::remove(link_, ec);
  fs::remove(folder_, ec);
  folder_.clear();
  link_.clear();
}

}  // namespace velmora::app::tools::script
