#include "quib/music/tessel/engine/cpu/parallel.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "quib/music/tessel/engine/cpu/threads.h"

namespace ovri::quib::music::tessel::engine::cpu {

namespace {

// Holds the calling thread's OpenMP team size at 1 for one scope, so that a
// library called here does not open a team of its own.
class SerialScope {
 public:
  SerialScope() : previous_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~SerialScope() { omp_set_num_threads(previous_); }
  SerialScope(const SerialScope&) = delete;
  SerialScope& operator=(const SerialScope&) = delete;

 private:
  int previous_;
};

}  // namespace

int loop_threads(std::int64_t count, std::int64_t task_work) {
  std::int64_t threads = std::min<std::int64_t>(team_threads(), std::max<std::int64_t>(count, 1));
  if (task_work > 0) {
    // count * task_work / kMinWorkPerThread, without overflow for any count.
    const std::int64_t tasks_per_thread = std::max<std::int64_t>(1, kMinWorkPerThread / task_work);
    threads = std::min(threads, std::max<std::int64_t>(1, count / tasks_per_thread));
  }
  return static_cast<int>(threads);
}

void parallel_for(std::int64_t count, const std::function<void(std::int64_t task, int worker)>& body,
                  std::int64_t task_work) {
  if (count <= 0) return;
  const int threads = loop_threads(count, task_work);
  if (threads == 1 || omp_in_parallel()) {
    SerialScope serial;
    for (std::int64_t task = 0; task < count; ++task) body(task, 0);
    return;
  }
  std::exception_ptr error;
  std::atomic<bool> failed{false};
#pragma omp parallel num_threads(threads)
  {
    omp_set_num_threads(1);  // this thread's nested calls stay on it
    const int worker = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t task = 0; task < count; ++task) {
      if (failed.load(std::memory_order_relaxed)) continue;
      try {
        body(task, worker);
      } catch (...) {
#pragma omp critical(ovri_parallel_for_error)
        {
          if (!error) error = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace ovri::quib::music::tessel::engine::cpu
