#pragma once
// The one WAV reader of the application: RIFF/WAVE files with integer PCM
// (format tag 1), IEEE float (tag 3) or WAVE_FORMAT_EXTENSIBLE (0xFFFE with
// the integer or float sub-format), every sample turned into a 32-bit float.
//
//   auto info = velmora::audio::probe_wav(path);      // header only
//   auto audio = velmora::audio::read_wav(path);      // header and samples
//   if (audio) use(audio->samples, audio->layout.channels, audio->layout.sample_rate);
//
// Samples:
// - integers are divided by 2^(valid bits - 1), a positive full scale for
//   every width (8-bit samples, unsigned in the file, are centred first), so
//   the most negative value reads -1.0;
// - an integer narrower than its container (24 valid bits in 4 bytes, as
//   extensible files store them) sits in the container's high bytes;
// - 32-bit floats are taken as they are.
//
// Chunks other than "fmt " and "data" are skipped (with their pad byte); a
// file with more than kMaxChunks chunks before its samples is refused
// (kTooManyChunks, kind kTooManyChunksKind). A streamed header (written by
// programs that cannot seek back: data size 0xFFFFFFFF, or data size 0 in a
// file that was never finished, whose RIFF size is 0 or 0xFFFFFFFF or whose
// data chunk is the last) counts the data to the end of the file. A finished
// file whose data size is 0 has no samples, whatever chunk (tags) follows.
//
// Header refusals carry these texts: "no RIFF tag found", "no WAVE tag found",
// "missing fmt chunk", "invalid fmt chunk size", "unexpected fmt chunk size",
// "unexpected WAVEFORMATEX size", "unexpected WAVEFORMATEXTENSIBLE size",
// kZeroChannels (kind kZeroChannelsKind), "bits per sample is 0", "bits per sample is
// not a multiple of 8", "bits per sample is not 8 or 16", "bits per sample is
// not 32", "sample bits exceeds size of sample", "inconsistent fmt chunk",
// "invalid data chunk length", "data chunk length is not a multiple of sample
// size", kShortRead for a file that ends inside the header, kUnsupported for
// any other format. A file that cannot be opened fails with the system's text
// ("No such file or directory"), kind "io"; so does anything that is not a
// regular file ("not a regular file": a FIFO, a folder, a device), refused
// at once without waiting on it.
//
// Everything here is blocking file work: call it on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::audio {

inline constexpr std::string_view kShortRead = "Failed to read enough bytes.";
inline constexpr std::string_view kUnsupported = "The wave format of the file is not supported.";
inline constexpr std::string_view kTooManyChunks = "too many chunks before the data chunk";
inline constexpr std::string_view kTooManyChunksKind = "too_many_chunks";
inline constexpr std::string_view kZeroChannels = "file contains zero channels";
inline constexpr std::string_view kZeroChannelsKind = "zero_channels";
// Chunks walked, at most, to find the samples: real files have a handful.
inline constexpr std::size_t kMaxChunks = 4096;

// The data size field of a header written by a program that could not seek
// back to fill it in.
inline constexpr std::uint32_t kStreamedDataSize = 0xFFFFFFFF;

enum class SampleFormat : std::uint8_t { Int, Float };

struct WavLayout {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  SampleFormat format = SampleFormat::Int;
  std::uint16_t bits_per_sample = 0;   // valid bits of one sample
  std::uint16_t bytes_per_sample = 0;  // container size of one sample
  std::uint32_t channel_mask = 0;      // speaker bits of an extensible header; 0 when not given
};

// What the header says, without the samples.
struct WavInfo {
  WavLayout layout;
  std::uint64_t data_offset = 0;     // where the samples start in the file
  std::uint32_t declared_bytes = 0;  // the data chunk's size field as written
  bool streamed = false;             // a streamed header (see above)
  // Sample bytes the file really holds: the declared size, less when the file
  // ends early; for a streamed header everything to the end of the file.
  std::uint64_t present_bytes = 0;

  // Whole frames among the present bytes.
  std::uint64_t present_frames() const;
};

struct WavAudio {
  WavLayout layout;
  std::vector<float> samples;  // interleaved, frame after frame, in file order

  std::size_t frames() const { return layout.channels == 0 ? 0 : samples.size() / layout.channels; }
};

enum class WavReadMode : std::uint8_t {
  // Every declared sample must be present, else kShortRead; a sample width
  // the reader does not convert (64-bit floats, ...) fails with kUnsupported.
  // The benchmark reads so.
  Strict,
  // For playback and separation: the samples the file holds are read (a cut
  // short or streamed file gives what is there, never invented silence; a
  // last partial frame is completed with 0.0), and a sample width the reader
  // does not convert fails with kUnsupported (kind "unsupported"), so the
  // caller can hand the file to the general decoder.
  Lenient,
};

common::Result<WavInfo> probe_wav(const std::filesystem::path& path);
common::Result<WavAudio> read_wav(const std::filesystem::path& path, WavReadMode mode = WavReadMode::Lenient);

// The same over a whole file already in memory.
common::Result<WavInfo> probe_wav(std::span<const std::byte> bytes);
common::Result<WavAudio> read_wav(std::span<const std::byte> bytes, WavReadMode mode = WavReadMode::Lenient);

// True when the reader converts samples of this layout to floats.
bool samples_convertible(const WavLayout& layout);

}  // namespace velmora::audio
