#pragma once
// Stem audio input and output of the in-process separation runs: the song in,
// conversion between the song's rate and the engines' 44100 Hz, the stems out.
// Every routine is blocking and keeps no shared state: call them on the run's
// blocking thread. Failures are the texts the run reports unchanged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::app::tools::stem_audio {

// The rate the separation engines work at.
inline constexpr std::uint32_t kEngineRate = 44100;

// The error kind of decode_audio_file when the file is not audio it can
// decode (no reader knows it, no audio track, no decoder for the track): no
// sample of the song was read.
inline constexpr std::string_view kUndecodableKind = "undecodable";

// Called with each file's path before that file is created; an error stops
// the writing with it (the file is not created).
using BeforeWrite = std::function<common::Result<void>(const std::filesystem::path& file)>;

// A decoded song: interleaved stereo 32-bit floats (left, right, ...) and its rate.
struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;  // Hz

  std::size_t frames() const { return samples.size() / 2; }
};

// One separated stem: the engine's stem name ("vocals", "other", ...) and its
// interleaved stereo samples.
struct StemAudio {
  std::string name;
  std::vector<float> samples;
};

// Reads a song as stereo: WAV files through the WAV reader (what it cannot
// read goes on), everything else through the general audio decoder. One
// channel is doubled to both sides; more than two are mixed down to stereo
// (see downmix.h). Errors, from the general decoder: "Cannot open: {}" (the
// system's text), "Probe failed: {}", "No audio track", "Decoder failed: {}";
// the last three of kind kUndecodableKind.
common::Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path);

// Converts interleaved stereo from one rate to another with the FFT block
// converter in blocks of at least 1024 input frames: block_in is the smallest
// multiple of from_rate / gcd that reaches 1024, block_out the matching
// output length (48000 -> 44100: 1120 in, 1029 out; 22050 -> 44100: 1024 in,
// 2048 out). The last partial block is zero-padded and cut, so the result
// holds exactly frames * to_rate / from_rate frames (integer division); it
// trails the input by the converter's latency, uncompensated. Equal rates
// return a copy of the input (odd length included). Errors:
// "Resampler init {from}→{to}: {}" (a rate of 0), "Resampler process: {}",
// "Resampler tail: {}". Logs "resampled stereo PCM" with from_sr, to_sr,
// in_frames and out_frames.
common::Result<std::vector<float>> resample_stereo(const std::vector<float>& samples, std::uint32_t from_rate,
                                                   std::uint32_t to_rate);

// The input and output block lengths resample_stereo uses.
struct ResampleBlocks {
  std::size_t in = 0;
  std::size_t out = 0;
};
ResampleBlocks resample_blocks(std::uint32_t from_rate, std::uint32_t to_rate);

// Converts every stem from 44100 Hz to `rate`, in order; the first failure
// ends it with resample_stereo's text.
common::Result<std::vector<StemAudio>> resample_stems(std::vector<StemAudio> stems, std::uint32_t rate);

// Writes the stems as 32-bit float stereo WAV files at `rate` into `folder`
// (created with its parents; "Failed to create output dir: {}"):
// - exactly two stems "vocals" and "other" (either order): "vocals.wav" and
//   "instrumental.wav" (the "other" stem), in stem order, nothing else;
// - otherwise "{name}.wav" for every stem in order, then, when a stem is named
//   "vocals", "instrumental.wav" as the sum of every other stem over the
//   vocals' length, clamped to -1.0 .. 1.0 (a shorter stem adds nothing after
//   its end).
// Each file is replaced when it exists. Errors: "WAV write failed: {}" (cannot
// create, or more data than the 32-bit size fields hold; checked before
// anything is written), "Sample write: {}", "WAV finalize: {}" (an odd sample
// count is written whole and then fails with the writer's "The number of
// samples written is not a multiple of the number of channels."). Files
// already written stay. `before_write`, when given, is called before each
// file is created.
common::Result<void> write_stems(const std::vector<StemAudio>& stems, const std::filesystem::path& folder,
                                 std::uint32_t rate, const BeforeWrite& before_write = {});

}  // namespace velmora::app::tools::stem_audio
