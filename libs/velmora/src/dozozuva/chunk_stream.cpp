/*
 * Turns a whole sample buffer into a stream of chunks, and gathers such a stream back into one
 * buffer. Going out, the stream gets its tags, rate and length at once, while a separate task cuts
 * the samples and sends them through a channel. Coming back, chunks are appended in the order they
 * arrive, and their emptied lists go to the pool from which the producer takes its own.
 */
#include "velmora/dozozuva/chunk_stream.h"

#include <algorithm>
#include <cassert>

#include "chunk_buffers.h"
#include "claimed_length.h"
#include "common/runtime.h"
#include "huge_pages.h"
#include "task_thread.h"

namespace velmora::dozozuva {

ChunkStream buffer_to_chunk_stream([[maybe_unused]] common::Runtime& runtime, SampleBuffer buffer,
                                   std::size_t chunk_frames) {
  assert(buffer.channels >= 1);
  ChunkStream stream;
  stream.pictures = buffer.pictures;
  stream.tags = buffer.tags;
  stream.sample_rate = buffer.sample_rate;
  stream.channels = buffer.channels;
  stream.total_frames = buffer.channels == 0 ? 0 : buffer.samples.size() / buffer.channels;
  auto [sender, receiver] = ChunkChannel::make(kStreamChannelCapacity);
  stream.receiver = std::move(receiver);
  // A buffer without channels has no frames to send: its stream ends at once.
  if (buffer.channels == 0) return stream;
  start_stream_task([samples = std::move(buffer.samples), sender = std::move(sender), chunk_frames,
                     rate = buffer.sample_rate, channels = buffer.channels]() mutable {
    produce_chunks(std::move(samples), std::move(sender), chunk_frames, rate, channels);
  });
  return stream;
}

void produce_chunks(std::vector<float> samples, ChunkChannel::Sender sender, std::size_t chunk_frames,
                    std::uint32_t sample_rate, std::uint16_t channels) {
  // Counted in samples, so a chunk holds whole frames; at least 1, or a chunk_frames of 0 would
  // loop for ever. Ten stereo samples at chunk_frames 2 give a step of 4 and chunks of 4, 4 and 2,
  // the third marked last since 8 + 4 >= 10. An empty list sends no chunk at all.
  const std::size_t step = std::max<std::size_t>(1, chunk_frames * channels);
  const std::size_t total = samples.size();
  for (std::size_t p = 0; p < total; p += step) {
    const std::size_t end = std::min(p + step, total);
    std::vector<float> part = take_chunk_buffer();
    part.assign(samples.begin() + static_cast<std::ptrdiff_t>(p), samples.begin() + static_cast<std::ptrdiff_t>(end));
    SampleChunk chunk{
        .samples = std::move(part), .sample_rate = sample_rate, .channels = channels, .last = p + step >= total};
    if (!sender.send(std::move(chunk))) return;
  }
}

common::Result<SampleBuffer> collect_chunk_stream(ChunkStream stream) {
  SampleBuffer buffer;
  if (stream.total_frames) reserve_claimed(buffer.samples, *stream.total_frames, stream.channels);
  const PrefaultAhead prefault(buffer.samples.data(), buffer.samples.capacity() * sizeof(float));
  while (auto message = stream.receiver.recv()) {
    // An error in the stream discards the samples gathered so far.
    if (!*message) return common::fail(std::move(message->error()));
    auto& chunk = **message;
    buffer.samples.insert(buffer.samples.end(), chunk.samples.begin(), chunk.samples.end());
    release_chunk_buffer(std::move(chunk.samples));
  }
  buffer.pictures = std::move(stream.pictures);
  buffer.tags = std::move(stream.tags);
  buffer.sample_rate = stream.sample_rate;
  buffer.channels = stream.channels;
  return buffer;
}

}  // namespace velmora::dozozuva
