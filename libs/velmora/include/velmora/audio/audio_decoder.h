#pragma once
// The general audio decoder (FFmpeg) for whole files: MP3, AAC, FLAC, Vorbis,
// ALAC, ADPCM and PCM in MP4, Matroska, Ogg, CAF and RIFF, decoded into
// interleaved 32-bit floats with the decoder's standard conversion.
//
//   auto decoded = velmora::audio::decode_audio_file(path);
//   if (!decoded) report(decoded.error().step, decoded.error().text);
//
// A failure names the step that failed, so that each caller words it its own
// way ("Cannot open: {}", "Cannot open '{}': {}", ...). Blocking: call it on
// the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::audio {

enum class DecodeStep : std::uint8_t {
  Open,     // the file cannot be opened; text: the system's ("No such file or directory")
  Probe,    // no container reader recognises it; text: the decoder library's
  NoTrack,  // the container holds no audio track; no text
  Decoder,  // no decoder can be opened for the track; text: the decoder library's
};

struct DecodeFailure {
  DecodeStep step = DecodeStep::Open;
  std::string text;
};

struct DecodedFile {
  std::vector<float> samples;         // interleaved, frame after frame
  std::uint32_t sample_rate = 0;      // the track's codec parameters; 0 when they give none
  std::uint16_t channels = 0;         // of the decoded samples; 0 when nothing was decoded and the track gives none
  std::uint64_t channel_mask = 0;     // speaker bits (the WAVE mask's order); 0 when unknown
  std::uint16_t bits_per_sample = 0;  // the track's own, 0 when it states none

  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// Decodes the file's default audio track from start to end. Packets that fail
// to decode are skipped; a read error mid-stream ends decoding like the end of
// the stream, with what was decoded so far.
std::expected<DecodedFile, DecodeFailure> decode_audio_file(const std::filesystem::path& path);

}  // namespace velmora::audio
