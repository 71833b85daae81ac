#pragma once
// The conversion engine record and the job run. One engine serves a
// separation run; its jobs run on the runtime's blocking pool, at most
// `job_permits` at once.

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>

#include "common/result.h"
#include "velmora/dozozuva/job.h"
#include "velmora/dozozuva/job_semaphore.h"

namespace common {
class Runtime;
}

namespace velmora::dozozuva {

inline constexpr std::size_t kChunkFrames = 4096;
inline constexpr std::uint64_t kMaxInMemoryBytes = 268435456;  // 256 MiB
inline constexpr double kMaxInMemorySeconds = 600.0;

struct DozozuvaEngine {
  std::size_t job_permits = 1;
  std::size_t chunk_frames = kChunkFrames;               // frames per chunk on the streaming path
  std::uint64_t max_in_memory_bytes = kMaxInMemoryBytes;  // larger inputs stream
  std::shared_ptr<JobSemaphore> job_semaphore;

  explicit DozozuvaEngine(std::size_t permits)
      : job_permits(permits), job_semaphore(std::make_shared<JobSemaphore>(permits)) {}
};

// 1 when the processor count is unknown (<= 0) or below 4, else 2.
std::size_t job_permits_for(long online_processors);

// Reads the number of online processors; never fails.
common::Result<std::shared_ptr<const DozozuvaEngine>> new_dozozuva_engine();

// Runs one job: waits for a permit without holding a thread, then decodes,
// processes, encodes and tags on the blocking pool. The runtime must outlive
// the returned future's completion.
std::future<common::Result<JobReport>> run_dozozuva_job(common::Runtime& runtime,
                                                        std::shared_ptr<const DozozuvaEngine> engine, Job job);

}  // namespace velmora::dozozuva
