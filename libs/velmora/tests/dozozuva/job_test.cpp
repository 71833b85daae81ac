/*
 * Checks the profile table, the job builder, the engine's permit count, the error texts and the
 * job semaphore, with file paths used as plain names. The table-driven tests hold input and
 * expected result in one row and name the failing row in the message. The semaphore test first
 * queues requests from one thread to pin down the order of service, then lets sixteen threads
 * compete to pin down the limit.
 */
#include "velmora/dozozuva/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "velmora/dozozuva/engine.h"
#include "velmora/dozozuva/engine_error.h"
#include "velmora/dozozuva/job_semaphore.h"

namespace {

using namespace velmora::dozozuva;

TEST(TranscodeProfile, TableOfProfiles) {
  struct Row {
    std::uint8_t number;
    std::string_view ext;
    // An empty optional means the profile leaves that setting open. The comparisons below are
    // between optionals, so a profile returning 0 instead of nothing would fail.
    std::optional<std::uint8_t> depth;
    std::optional<std::uint32_t> rate;
    std::optional<std::uint32_t> kbps;
  } rows[] = {
      {0, "mp3", {}, 44100, 192},  {1, "wav", 16, {}, {}},      {2, "flac", 16, 44100, {}}, {3, "mp3", {}, 44100, 320},
      {4, "flac", 16, 44100, {}},  {5, "flac", 24, 44100, {}},  {6, "wav", 16, 44100, {}},  {7, "wav", 24, {}, {}},
      {8, "wav", 32, {}, {}},      {9, "flac", 24, {}, {}},     {10, "aiff", 32, {}, {}},   {11, "mp3", {}, 44100, 96},
      {12, "aac", {}, 44100, 64},  {13, "opus", {}, 48000, 96}, {14, "mp3", {}, 44100, 192}, {15, "mp3", {}, 44100, {}},
      {16, "mp3", {}, 44100, 320}, {17, "flac", 16, 44100, {}}, {18, "wav", 24, {}, {}},    {19, "flac", 24, {}, {}},
      {20, "wav", 32, {}, {}},     {21, "m4a", {}, 44100, 256}, {22, "aac", {}, 48000, 256},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.number));
    auto p = transcode_profile(row.number);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->extension, row.ext);
    EXPECT_EQ(p->bit_depth, row.depth);
    EXPECT_EQ(p->sample_rate, row.rate);
    EXPECT_EQ(p->bitrate_kbps, row.kbps);
  }
  // The rows cover 0 to 22 without a gap, so 23 is the first number past the end and must give no
  // profile.
  EXPECT_FALSE(transcode_profile(23));
}

TEST(JobBuilder, BuildsAndChecksInOrder) {
  struct Row {
    const char* name;
    std::optional<std::uint8_t> profile;
    // Absent values leave the setter uncalled. The row lacking all three settings must report the
    // profile, so build has to check that before output and input.
    std::optional<std::string> output;
    bool input;
    std::string expected;  // output path, or the error text
  } rows[] = {
      {"stem output keeps its name", 7, "/r/.dozozuva_vocals.wav", true, "/r/.dozozuva_vocals.wav"},
      {"flac name takes the profile's extension", 1, "/r/stem.flac", true, "/r/stem.wav"},
      {"a name without extension gains one", 13, "/r/stem", true, "/r/stem.opus"},
      {"missing profile first", std::nullopt, std::nullopt, false, "missing profile"},
      {"profile out of range", 23, "/r/a.wav", true, "missing profile"},
      {"missing output", 1, std::nullopt, true, "missing output"},
      {"missing input last", 1, "/r/a.wav", false, "missing input"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JobBuilder b;
    // Setting 23 is accepted here and fails at build with the same text as no profile: a number
    // outside the table counts as none.
    if (row.profile) b.profile(*row.profile);
    if (row.output) b.output(FilePath{*row.output});
    if (row.input) b.input(FilePath{"/in.wav"});
    auto job = b.build();
    if (job) {
      EXPECT_EQ(std::get<FilePath>(job->output).path.string(), row.expected);
    } else {
      EXPECT_EQ(job.error().message, row.expected);
    }
  }
}

TEST(JobBuilder, ProfileFillsTheSettings) {
  // Profile 0 brings 192 kbps and profile 15 has no bitrate, so the empty bitrate below proves
  // that the second call replaces the settings instead of merging them.
  auto mp3 = JobBuilder().profile(0).profile(15).input(FilePath{"a"}).output(FilePath{"b"}).build();
  ASSERT_TRUE(mp3);
  EXPECT_EQ(mp3->profile, 15);
  EXPECT_EQ(mp3->sample_rate, 44100u);
  EXPECT_EQ(mp3->bitrate_kbps, std::nullopt) << "a later profile clears what it leaves absent";
  auto flac = JobBuilder().profile(19).input(FilePath{"a"}).output(FilePath{"b"}).tags(TagsStrip{}).build();
  ASSERT_TRUE(flac);
  EXPECT_EQ(flac->bit_depth, 24);
  EXPECT_EQ(flac->sample_rate, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<TagsStrip>(flac->tags));
  EXPECT_EQ(std::get<FilePath>(flac->output).path, "b.flac");
}

TEST(DozozuvaEngine, PermitsFollowTheProcessorCount) {
  struct Row {
    long processors;
    // Four processors or more give two permits and fewer give one. Counts of 0 and -1 still give
    // one, since without a permit no job could ever start.
    std::size_t permits;
  } rows[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 2}, {64, 2}};
  for (const auto& row : rows) EXPECT_EQ(job_permits_for(row.processors), row.permits) << row.processors;
  auto engine = new_dozozuva_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->chunk_frames, 4096u);
  EXPECT_EQ((*engine)->max_in_memory_bytes, 268435456u);
  // Nothing has been acquired from a new engine, so all its permits must still be free.
  EXPECT_EQ((*engine)->job_semaphore->available(), (*engine)->job_permits);
}

// Each kind of error has its own prefix, and the input format text also gets a fixed ending that
// the output format text lacks. The wording for ENOENT is the system's own message.
TEST(EngineError, DisplayTexts) {
  EXPECT_EQ(fmt_engine_error(input_format_not_supported("XYZ")), "input format not supported: XYZ (no driver could decode it)");
  EXPECT_EQ(fmt_engine_error(output_format_not_supported("aiff (unsupported)")), "output format not supported: aiff (unsupported)");
  EXPECT_EQ(fmt_engine_error(io_error_from_errno(ENOENT)), "io error: No such file or directory");
  EXPECT_EQ(fmt_engine_error(decode_error("dragonglass", "bad")), "decode error in dragonglass: bad");
  EXPECT_EQ(fmt_engine_error(encode_error("dawn", "bad")), "encode error in dawn: bad");
  EXPECT_EQ(fmt_engine_error(resample_error("dragonbone", "bad")), "resample error in dragonbone: bad");
  EXPECT_EQ(fmt_engine_error(internal_error("job semaphore closed")), "internal: job semaphore closed");
}

// Real threads take permits: never more than two hold one at a time, waiters
// are served in arrival order, and a closed semaphore refuses with its text.
TEST(JobSemaphore, LimitsHoldersAndServesInOrder) {
  JobSemaphore semaphore(2);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<JobSemaphore::Permit> held;
  std::vector<std::string> waiter_refusals;
  // Requests 0 and 1 get their permits inside acquire, while 2, 3 and 4 wait. Their callbacks run
  // later, on whichever thread returns a permit or closes the semaphore.
  for (int i = 0; i < 5; ++i) {
    semaphore.acquire([&, i](common::Result<JobSemaphore::Permit> p) {
      std::lock_guard lock(mutex);
      if (!p) {
        waiter_refusals.push_back(p.error().message);
        return;
      }
      order.push_back(i);
      held.push_back(std::move(*p));
    });
  }
  EXPECT_EQ(order, std::vector<int>({0, 1}));
  // Returning a permit runs the next waiter's callback, which locks the same mutex. The permit is
  // therefore moved out under the lock and dropped after it; dropping it inside the block would
  // deadlock.
  std::vector<JobSemaphore::Permit> releasing;
  {
    std::lock_guard lock(mutex);
    releasing.push_back(std::move(held.front()));
    held.erase(held.begin());
  }
  releasing.clear();  // hands the permit to waiter 2
  EXPECT_EQ(order, std::vector<int>({0, 1, 2}));

  // Concurrent holders under contention.
  JobSemaphore shared(2);
  std::atomic<int> inside{0}, peak{0};
  // Joining the threads only shows that acquire has returned. The detached holders may still be
  // running and using these locals, so the latch waits for all sixteen.
  std::latch done(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      shared.acquire([&](common::Result<JobSemaphore::Permit> p) {
        ASSERT_TRUE(p);
        // The permit moves into a thread of its own, so it stays held after the callback has
        // returned and holders can really overlap.
        std::thread([&, permit = std::move(*p)]() mutable {
          int now = ++inside;
          int prev = peak.load();
          // Raises peak to now unless another thread has stored a higher value. A failed exchange
          // reloads prev, so the loop ends once prev has reached now.
          while (now > prev && !peak.compare_exchange_weak(prev, now)) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          // The count drops before the permit goes back; otherwise the next holder could enter
          // while this one is still counted and peak would read 3. The latch comes last, so
          // available() is 2 after the wait.
          --inside;
          permit.release();
          done.count_down();
        }).detach();
      });
    });
  }
  for (auto& t : threads) t.join();
  done.wait();
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(shared.available(), 2u);

  std::optional<std::string> refused;
  semaphore.close();
  semaphore.acquire([&](common::Result<JobSemaphore::Permit> p) {
    ASSERT_FALSE(p);
    refused = p.error().message;
  });
  EXPECT_EQ(refused, "internal: job semaphore closed");
  // Waiters 3 and 4 were still queued, and close answers both with the refusal instead of leaving
  // them waiting.
  EXPECT_EQ(waiter_refusals, std::vector<std::string>(2, "internal: job semaphore closed"));
  {
    // No waiter is left after close, so returning these permits under the lock runs no callback
    // that needs it.
    std::lock_guard lock(mutex);
    held.clear();
  }
}

}  // namespace
