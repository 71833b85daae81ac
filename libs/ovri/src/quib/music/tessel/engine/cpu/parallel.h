#pragma once
// Parallel loops over tasks on the compute threads.

#include <cstdint>
#include <functional>

namespace ovri::quib::music::tessel::engine::cpu {

// Runs body(task, worker) for every task in [0, count), tasks handed out one
// at a time; `worker` (below compute_threads()) names the thread, for scratch
// memory held per thread. Library calls inside a task (the matrix products)
// run on the task's own thread. The first exception of a task is rethrown
// once all threads have stopped; tasks not yet started are skipped.
//
// `task_work` (when known) is the work of one task in floats passed over: a
// loop gets no more threads than it holds kMinWorkPerThread for, so a small
// loop runs on the calling thread and wakes nobody.
inline constexpr std::int64_t kMinWorkPerThread = std::int64_t{1} << 16;
void parallel_for(std::int64_t count, const std::function<void(std::int64_t task, int worker)>& body,
                  std::int64_t task_work = 0);

// The threads a loop of `count` tasks of `task_work` floats each gets (at
// least 1, at most compute_threads() and count); task_work 0: unknown, as many
// as allowed.
int loop_threads(std::int64_t count, std::int64_t task_work);

}  // namespace ovri::quib::music::tessel::engine::cpu
