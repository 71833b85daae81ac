#pragma once
// A user's song handed to a tool's child process as the very file that was
// checked. The child is given a link, named as the song, in a private folder
// of ours (mode 0700 under the runtime folder); the link leads to this
// process's own descriptor of the opened file (/proc/{pid}/fd/{n}). A name
// swapped for a FIFO, another file or a link after the check changes nothing
// the child reads, and the child never meets a FIFO.
//
//   auto song = HandedSource::open(source, deadline);
//   if (!song) return fail(song.error().text);
//   run_script({.child = {.program = python, .args = {song->path().string(), out}}});
//
// The link and its folder go when the object goes: keep it until the child has ended.

#include <chrono>
#include <expected>
#include <filesystem>

#include "common/regular_file.h"
#include "velmora/fs/store/drive_file.h"

namespace velmora::app::tools::script {

class HandedSource {
 public:
  // The song opened within `deadline` (velmora::fs::store::open_on_drive),
  // then its link made; a link that cannot be made is a DriveFileError of
  // kind Unreadable with the system's text.
  static std::expected<HandedSource, velmora::fs::store::DriveFileError> open(const std::filesystem::path& path,
                                                                              std::chrono::milliseconds deadline);

  HandedSource(HandedSource&& other) noexcept;
  HandedSource& operator=(HandedSource&& other) noexcept;
  HandedSource(const HandedSource&) = delete;
  HandedSource& operator=(const HandedSource&) = delete;
  ~HandedSource();

  // What the child is given: {private folder}/{the song's file name}.
  const std::filesystem::path& path() const { return link_; }

 private:
  HandedSource(common::RegularFile file, std::filesystem::path folder, std::filesystem::path link)
      : file_(std::move(file)), folder_(std::move(folder)), link_(std::move(link)) {}
  void remove();

  common::RegularFile file_;
  std::filesystem::path folder_;
  std::filesystem::path link_;
};

}  // namespace velmora::app::tools::script
