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
void parallel_for(std::int64_t count, const std::function<void(std::int64_t task, int worker)>& body);

}  // namespace ovri::quib::music::tessel::engine::cpu
