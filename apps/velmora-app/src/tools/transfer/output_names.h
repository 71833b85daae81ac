#pragma once
// Names that the transfer tools build paths from, and the output files they
// write into the mimik tool folder.
//
// A model name or a source file's name becomes part of a path: it must name
// one file-system entry and nothing else, so "", ".", "..", and any name
// holding "/" or NUL are refused before anything is created.
//
// Output names carry the local time to the second ("song_violin_20250302_140509.wav").
// Two calls in the same second would share a name, so each call reserves its
// name: the first of "{name}.wav", "{name}_2.wav", "{name}_3.wav", ... that
// no file-system entry holds and no running call of this process has
// reserved. The reservation ends with the call; the file, once written, keeps
// later calls off the name.
//
//   auto out = reserve_output_path(
//       folder / fmt::format("rvc_{}_{}.wav", model, local_time_stamp(now, StampPrecision::Second)));
//   run_script(... out->path() ...);   // the name stays ours until `out` ends

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::app::tools::transfer {

// True when `name` can stand for exactly one entry of a folder.
bool is_plain_name(std::string_view name);

// The file name without its extension, as the tools name their outputs
// after it ("song.flac" -> "song"; ".hidden" -> ".hidden").
std::string source_stem(const std::filesystem::path& source);

// The name of the folder a source's outputs go to (its stem), once the
// source is known to exist: "Source file not found: {}" when it does not, or
// when its stem names no single folder ("/music/..." gives "..").
common::Result<std::string> source_folder_name(const std::string& source_path);

// The source as a script will read it: only a regular file, so that a child
// process never waits on a FIFO or reads a device without end. Fails with
// "Failed to open audio file: {}" (the system's text, or "not a regular
// file"), kind "io". Call it right before the script starts.
common::Result<void> check_source_file(const std::string& source_path);

// An output path that belongs to one call until the object ends.
class OutputReservation {
 public:
  OutputReservation(OutputReservation&& other) noexcept;
  OutputReservation& operator=(OutputReservation&& other) noexcept;
  OutputReservation(const OutputReservation&) = delete;
  OutputReservation& operator=(const OutputReservation&) = delete;
  ~OutputReservation();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend common::Result<OutputReservation> reserve_output_path(const std::filesystem::path& wanted);
  explicit OutputReservation(std::filesystem::path path) : path_(std::move(path)) {}
  void release();
  std::filesystem::path path_;
};

// Reserves `wanted` or the first free "_2", "_3", ... variant of it (the
// number goes before the extension). Fails only when no variant is free.
common::Result<OutputReservation> reserve_output_path(const std::filesystem::path& wanted);

// Reserves an output in `folder` and creates the folder with its parents:
// "Failed to create output dir: {}" when that fails.
common::Result<OutputReservation> reserve_output_in(const std::filesystem::path& folder, std::string_view file_name);

}  // namespace velmora::app::tools::transfer
