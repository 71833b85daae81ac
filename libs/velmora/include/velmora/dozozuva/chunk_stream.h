#pragma once
// The streamed form of a signal: chunks of consecutive frames travelling from a
// producer to a consumer through a bounded channel of 8 messages, each message
// a chunk or an engine error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "velmora/dozozuva/channel.h"
#include "velmora/dozozuva/sample_buffer.h"

namespace common {
class Runtime;
}

namespace velmora::dozozuva {

inline constexpr std::size_t kStreamChannelCapacity = 8;

struct SampleChunk {
  std::vector<float> samples;  // interleaved
  std::uint32_t sample_rate = 44100;
  std::uint16_t channels = 2;
  bool last = false;  // set on the final chunk of the stream
};

using ChunkMessage = common::Result<SampleChunk>;
using ChunkChannel = Channel<ChunkMessage>;

struct ChunkStream {
  std::optional<std::uint64_t> total_frames;  // when known
  std::vector<Picture> pictures;
  TagMap tags;
  std::uint32_t sample_rate = 44100;
  std::uint16_t channels = 2;
  ChunkChannel::Receiver receiver;
};

// Starts `produce_chunks` on the runtime's blocking pool and returns the stream
// at once. `buffer.channels` must be at least 1.
ChunkStream buffer_to_chunk_stream(common::Runtime& runtime, SampleBuffer buffer, std::size_t chunk_frames);

// Sends `samples` as chunks of `chunk_frames` frames (the last one marked);
// nothing for an empty list. Ends quietly when the receiver goes away.
void produce_chunks(std::vector<float> samples, ChunkChannel::Sender sender, std::size_t chunk_frames,
                    std::uint32_t sample_rate, std::uint16_t channels);

// Appends every chunk's samples in arrival order; the rate, channels, tags and
// pictures come from the header. The first error ends the collection.
common::Result<SampleBuffer> collect_chunk_stream(ChunkStream stream);

}  // namespace velmora::dozozuva
