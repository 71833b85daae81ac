#pragma once
// What an audio file is, before a separation starts: artist, title and album
// from its tags or its file name, its duration, format, sample rate, bit
// depth and channel count.
//
// Error texts of read_audio_metadata:
//   "Failed to open audio file: {}"    missing, not allowed, or not a regular file
//                                      ("not a regular file": a FIFO would block the open for ever)
//   "Failed to read audio metadata: {}" the extension names no format the tag
//                                      reader knows, or the file is damaged

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace velmora::audio {

// Where artist and title came from.
enum class NameSource { Tags, Filename, Mixed };
std::string_view to_string(NameSource source);  // "tags", "filename", "mixed"

struct AudioMetadata {
  std::string artist;  // never empty: "Unknown Artist" at worst
  std::string title;   // may be empty
  std::optional<std::string> album;
  std::optional<double> duration_secs;  // absent when the duration is zero
  std::optional<std::string> format;    // the extension in lower case, not the codec
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint8_t> bit_depth;
  std::optional<std::uint8_t> channels;
  NameSource source = NameSource::Filename;
};

// Keys in the order artist, title, album, durationSecs (left out when
// absent), format, sampleRate, bitDepth, channels, source.
common::Json to_json(const AudioMetadata& metadata);

inline constexpr std::string_view kUnknownArtist = "Unknown Artist";

// Artist and title as the file name gives them.
struct NameFromFile {
  std::string artist;
  std::string title;
};

// The file stem ("Untitled" without a usable one), cleaned of mix and export
// endings, version marks and copy numbers, then split at " - " or "_-_".
NameFromFile name_from_file(const std::filesystem::path& path);
// The cleaning alone, repeated until nothing changes.
std::string clean_file_stem(std::string stem);
// The last extension in lower case; none without one or when it is not UTF-8.
std::optional<std::string> format_from_path(const std::filesystem::path& path);

// Reads the tags and properties of the file (blocking; run it on the blocking pool).
common::Result<AudioMetadata> read_audio_metadata(const std::filesystem::path& path);

}  // namespace velmora::audio
