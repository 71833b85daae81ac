#pragma once
// "dragonglass": turns an input file into 32-bit float samples, whole or as a
// stream of chunks decoded on the runtime's blocking pool, and measures inputs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "velmora/dozozuva/chunk_stream.h"
#include "velmora/dozozuva/job.h"
#include "velmora/dozozuva/sample_buffer.h"

namespace common {
class Runtime;
}

namespace velmora::dozozuva::decode {

inline constexpr std::string_view kStage = "dragonglass";

struct ProbeInfo {
  std::string container;  // the file's extension in lower case, or "unknown"
  std::string codec;      // the decoder's codec name, lower case
  std::uint32_t sample_rate = 44100;
  std::uint16_t channels = 2;
  std::uint8_t bits_per_sample = 0;
  double duration_secs = 0.0;
};

// Opens a file (through common::open_regular_file: a FIFO, a device or a
// folder fails at once with the io error "not a regular file") and measures
// it. The length is the container's stated one; else, for PCM, the bytes
// from the start of the samples to the end of the file over the block size;
// else the whole file is decoded to count its frames.
common::Result<ProbeInfo> probe_input(const JobInput& input);
// The same from the headers alone, in bounded time and memory: a length that
// neither the container nor (for PCM) the file size gives is 0, unknown.
common::Result<ProbeInfo> probe_headers(const std::filesystem::path& path);
common::Result<SampleBuffer> decode_file(const JobInput& input);
// Probes, reads the tags, then decodes on the blocking pool; the stream's last
// chunk is marked (empty when the audio ended on a chunk boundary).
common::Result<ChunkStream> decode_stream(common::Runtime& runtime, const JobInput& input, std::size_t chunk_frames);

// Opening a file's audio track one step at a time, for callers that word each
// failure themselves.
enum class TrackOpenStep : std::uint8_t {
  Open,     // the file cannot be opened for reading, or is no regular file ("not a regular file")
  Probe,    // no container format recognises it
  NoTrack,  // it holds no decodable audio track
  Decoder,  // the track's decoder cannot be created
};
struct TrackOpenError {
  TrackOpenStep step;
  std::string cause;  // the system's or FFmpeg's text; empty for NoTrack
};

// The audio track's codec parameters as the container states them (0 where it
// gives none), and its length in frames when stated or estimated.
struct TrackParams {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  std::optional<std::uint64_t> frames;
};

// A file opened for decoding its (first) audio track block by block, so that a
// caller can keep the samples in a buffer sized once instead of a growing list.
class TrackDecoder {
 public:
  static std::expected<TrackDecoder, TrackOpenError> open(const std::filesystem::path& path);
  TrackDecoder(TrackDecoder&&) noexcept;
  TrackDecoder& operator=(TrackDecoder&&) noexcept;
  ~TrackDecoder();

  const TrackParams& params() const;

  // Interleaved floats of one decoded block, with its rate and channel count;
  // returning false stops decoding.
  using BlockFn =
      std::function<bool(std::span<const float> samples, std::uint32_t sample_rate, std::uint16_t channels)>;
  // Decodes to the end of the track. A packet that fails to decode is skipped;
  // a read error ends decoding like the end of the stream.
  void decode(const BlockFn& on_block);

 private:
  struct Impl;
  explicit TrackDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::dozozuva::decode
