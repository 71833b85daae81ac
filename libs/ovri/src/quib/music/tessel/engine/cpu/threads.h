#pragma once
// The one thread-count setting of the separation engines. Every parallel part
// of a forward pass (libtorch's operations, oneDNN's matrix products and our
// own kernels) runs on the one OpenMP thread pool. OpenBLAS joins that pool
// when it is the OpenMP build; any other build is kept to the calling thread,
// so that no second pool competes for the processors.

namespace ovri::quib::music::tessel::engine::cpu {

// Threads a forward pass may use: VELMORA_THREADS when it holds a whole
// number from 1 to 1024, else the processors this process may run on. Read
// once per process.
int compute_threads();

// Whether VELMORA_THREADS fixes the team (else it follows the idle processors,
// see TeamPlanner).
bool threads_fixed_by_setting();

// The threads OpenBLAS gets: compute_threads() for its OpenMP build, which
// shares the pool, else 1.
int blas_threads();

// Sets OpenBLAS's own thread count when the process has OpenBLAS; answers
// whether it does.
bool set_blas_threads(int threads);

// The rule above for one setting text (null: unset).
int thread_setting(const char* text, int processors);

// Applies the setting to libtorch, OpenBLAS and the calling thread's OpenMP
// team size (the calling thread's planned team, see TeamPlanner, when it has
// one). Cheap: call it at the start of every forward pass (the setting is per
// calling thread in OpenMP).
void use_compute_threads();

// The team size of the calling thread's forward passes: its planned team, else
// compute_threads().
int team_threads();

// Processor time of the processors this process may run on, as /proc/stat and
// the process's own accounting give it, in seconds.
struct ProcessorTimes {
  double wall = 0;     // steady clock
  double busy = 0;     // every program's (user, nice, system, interrupts, steal)
  double own = 0;      // this process's (user and system)
  int processors = 0;  // in the sum
  int running = 0;     // runnable threads of the whole machine at the moment (/proc/loadavg), 0 unknown
};
ProcessorTimes sample_processor_times();

// The team for the next stretch of work given two samples around the last
// one: the processors other programs left idle (their busy time is the
// machine's less this process's), at least 1, at most `limit`. Without an
// earlier sample (first.wall 0) the runnable threads of the moment stand in.
int idle_team(const ProcessorTimes& first, const ProcessorTimes& second, int limit);

// Sizes the OpenMP team of the calling thread's forward passes chunk by
// chunk, so that a separation on a machine that other programs keep busy runs
// on the processors they leave idle instead of fighting them for theirs (a
// team's slowest thread sets the pace of every parallel region). With
// VELMORA_THREADS set the team stays at that setting. Gives the thread back
// its full team when it ends.
class TeamPlanner {
 public:
  TeamPlanner();
  ~TeamPlanner();
  TeamPlanner(const TeamPlanner&) = delete;
  TeamPlanner& operator=(const TeamPlanner&) = delete;

  // Call before each chunk: plans its team from the time since the last call.
  void next_chunk();

 private:
  ProcessorTimes last_;
  bool first_ = true;
};

// Hands the memory the allocator keeps for reuse back to the system: the
// programs keep freed pages during a separation (jemalloc's settings, see the
// application's programs), and call this when it ends so that an idle process
// does not hold a run's peak (common::release_free_memory).
void release_free_memory();

}  // namespace ovri::quib::music::tessel::engine::cpu
