#pragma once
// "dragonglass": turns an input file into 32-bit float samples, whole or as a
// stream of chunks decoded on the runtime's blocking pool, and measures inputs.

#include <cstddef>
#include <cstdint>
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
  std::string container;          // the file's extension in lower case, or "unknown"
  std::string codec;              // the decoder's codec name, lower case
  std::uint32_t sample_rate = 44100;
  std::uint16_t channels = 2;
  std::uint8_t bits_per_sample = 0;
  double duration_secs = 0.0;
};

common::Result<ProbeInfo> probe_input(const JobInput& input);
common::Result<SampleBuffer> decode_file(const JobInput& input);
// Probes, reads the tags, then decodes on the blocking pool; the stream's last
// chunk is marked (empty when the audio ended on a chunk boundary).
common::Result<ChunkStream> decode_stream(common::Runtime& runtime, const JobInput& input, std::size_t chunk_frames);

}  // namespace velmora::dozozuva::decode
