/*
 * Checks how sample buffers are cut into chunks, passed through a bounded channel by a producer
 * thread and joined again. The buffers hold the ramp 0, 1, 2 and so on, so a lost, repeated or
 * swapped sample shows up as a wrong value. Two tests build a channel by hand to pin down error
 * handling and blocking, and the last one drops a half-read stream to see its thread end. Blocking
 * and thread exit give no signal to wait for, so those tests poll the thread's state or the thread
 * count until a 60-second deadline.
 */
#include "velmora/dozozuva/chunk_stream.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "common/runtime.h"
#include "test_support/process.h"
#include "velmora/dozozuva/engine_error.h"

namespace {

using namespace velmora::dozozuva;

// `samples` counts single values over all channels, not frames, so it need not be a multiple of
// `channels`; the row with 5 stereo samples relies on this.
SampleBuffer counting_buffer(std::size_t samples, std::uint16_t channels) {
  SampleBuffer b{.sample_rate = 22050, .channels = channels};
  b.samples.resize(samples);
  std::iota(b.samples.begin(), b.samples.end(), 0.0f);
  b.tags["title"] = "t";
  return b;
}

TEST(ChunkStream, CutsBuffersIntoChunks) {
  common::Runtime rt({.workers = 2});
  struct Row {
    const char* name;
    std::size_t samples;
    std::uint16_t channels;
    // Whole frames only: 5 stereo samples give 5 / 2 = 2, although the odd sample is still
    // delivered.
    std::uint64_t total_frames;
    // Samples per chunk, not frames: 4096 stereo frames are 8192 samples, so 20000 samples split
    // into 8192 + 8192 + 3616.
    std::vector<std::size_t> sizes;
  } rows[] = {
      {"10000 stereo frames", 20000, 2, 10000, {8192, 8192, 3616}},
      {"exactly 8192 stereo frames", 16384, 2, 8192, {8192, 8192}},
      {"empty buffer: no chunk", 0, 2, 0, {}},
      {"5 samples of stereo", 5, 2, 2, {5}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto stream = buffer_to_chunk_stream(rt, counting_buffer(row.samples, row.channels), 4096);
    EXPECT_EQ(stream.total_frames, row.total_frames);
    EXPECT_EQ(stream.sample_rate, 22050u);
    EXPECT_EQ(stream.tags.at("title"), "t");
    std::vector<std::size_t> sizes;
    std::size_t lasts = 0;
    // Runs on across chunks, so a gap or overlap at a chunk boundary fails too.
    float expect_next = 0;
    // An empty result from recv() means the stream has ended; a value holds either a chunk or an
    // error.
    while (auto m = stream.receiver.recv()) {
      ASSERT_TRUE(*m);
      sizes.push_back((*m)->samples.size());
      for (float x : (*m)->samples) ASSERT_EQ(x, expect_next++);
      if ((*m)->last) {
        ++lasts;
        EXPECT_EQ(sizes.size(), row.sizes.size()) << "only the final chunk is marked last";
      }
    }
    EXPECT_EQ(sizes, row.sizes);
    EXPECT_EQ(lasts, row.sizes.empty() ? 0u : 1u);
  }
}

TEST(ChunkStream, CollectsWhatWasChunked) {
  common::Runtime rt({.workers = 2});
  for (std::size_t samples : {0u, 5u, 20000u}) {
    SCOPED_TRACE(samples);
    const SampleBuffer in = counting_buffer(samples, 2);
    auto out = collect_chunk_stream(buffer_to_chunk_stream(rt, in, 4096));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->samples, in.samples);
    EXPECT_EQ(out->sample_rate, 22050u);
    // With 0 samples no chunk is sent, so the rate, channels and tags have to come from the stream
    // itself.
    EXPECT_EQ(out->channels, 2u);
    EXPECT_EQ(out->tags, in.tags);
  }
}

TEST(ChunkStream, CollectingStopsAtTheFirstError) {
  auto [sender, receiver] = ChunkChannel::make(kStreamChannelCapacity);
  ChunkStream stream{.sample_rate = 48000, .channels = 1, .receiver = std::move(receiver)};
  std::thread producer([s = std::move(sender)]() mutable {
    s.send(SampleChunk{.samples = {1, 2}, .channels = 1});
    s.send(SampleChunk{.samples = {3}, .channels = 1});
    s.send(common::fail(resample_error("dragonbone", "boom")));
    // Comes after the error, so it must not turn the result back into a success.
    s.send(SampleChunk{.samples = {4}, .channels = 1, .last = true});
  });
  auto out = collect_chunk_stream(std::move(stream));
  // Joined before the first ASSERT: returning early with a joinable std::thread would end the
  // process.
  producer.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "resample error in dragonbone: boom");
}

TEST(ChunkStream, ChannelGivesBackPressureAndEnds) {
  auto [sender, receiver] = ChunkChannel::make(8);
  std::atomic<int> sent{0}, attempted{0}, tid{0};
  std::thread producer([&, s = std::move(sender)]() mutable {
    tid = test_support::current_thread_id();
    for (int i = 0; i < 20; ++i) {
      ++attempted;
      if (!s.send(SampleChunk{.samples = {static_cast<float>(i)}})) return;
      ++sent;
    }
  });
  // The producer sleeps only inside a send that waits for room: wait until it
  // does, then it must have got exactly 8 chunks out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // One attempt more than completed sends means the producer is between the two counters; state
  // 'S' (sleeping) then shows it waiting in send, at 9 attempts and 8 sent.
  while (!(tid.load() != 0 && attempted.load() == sent.load() + 1 && test_support::thread_state(tid) == 'S') &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(test_support::thread_state(tid), 'S') << "the producer never waited";
  EXPECT_EQ(sent.load(), 8) << "the producer waits while 8 chunks are unread";
  for (int i = 0; i < 20; ++i) {
    auto m = receiver.recv();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->samples[0], static_cast<float>(i));
  }
  producer.join();
  EXPECT_FALSE(receiver.recv()) << "the stream ends when every sender is gone";
}

TEST(ChunkStream, DroppingTheStreamStopsTheProducer) {
  common::Runtime rt({.workers = 2});
  // Taken once the runtime exists, so threads it starts up front are not mistaken for the
  // producer.
  const std::size_t before = test_support::thread_count();
  {
    auto stream = buffer_to_chunk_stream(rt, counting_buffer(2 * 4096 * 100, 2), 4096);
    ASSERT_TRUE(stream.receiver.recv());
    EXPECT_EQ(test_support::thread_count(), before + 1);  // the producer, blocked on the full channel
  }
  // The producer ends at its next send (nothing reports an error): its thread goes away.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (test_support::thread_count() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(test_support::thread_count(), before);
}

}  // namespace
