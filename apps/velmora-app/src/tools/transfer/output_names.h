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

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tools/script/handed_source.h"

namespace velmora::app::tools::transfer {

// True when `name` can stand for exactly one entry of a folder.
bool is_plain_name(std::string_view name);

// The file name without its extension, as the tools name their outputs
// after it ("song.flac" -> "song"; ".hidden" -> ".hidden").
std::string source_stem(const std::filesystem::path& source);

// A transfer's source, as its script will read it.
struct TransferSource {
  std::string folder_name;  // the stem: the name of the folder the outputs go to
  // The song handed over (script/handed_source.h), or, when it cannot be
  // opened as a regular file, "Failed to open audio file: {}" (the system's
  // text, or "not a regular file"): reported right before the script would
  // start, after the tool's own lookups.
  std::expected<script::HandedSource, common::Error> handed;
};

// The source opened within the drive deadline `deadline`. Fails with "Source
// file not found: {}" when its status cannot be read, or when its stem names
// no single folder ("/music/..." gives ".."); with "Drive path did not
// respond within {} s" when its drive does not answer, or the mimik tool
// folder's does not.
common::Result<TransferSource> open_transfer_source(const std::string& source_path, std::chrono::milliseconds deadline);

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
