/*
 * Decides how many threads a forward pass may use and applies that number to OpenBLAS, libtorch
 * and OpenMP. The ceiling is read once per process, while a TeamPlanner can lower the team of its
 * own thread through a thread-local plan. next_chunk() only records that plan; it takes effect
 * when the same thread next calls use_compute_threads(), so the planner has to be called first.
 * The plan comes from two samples of processor time, whose difference shows how much other
 * programs used.
 */
#include "quib/music/tessel/engine/cpu/threads.h"

#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <omp.h>
#include <sched.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "common/free_memory.h"

namespace ovri::quib::music::tessel::engine::cpu {

namespace {

// Counts the affinity mask first, so a process pinned to 4 of 16 processors gets 4; OpenMP's count
// stands in when the mask cannot be read.
int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, omp_get_num_procs());
}

// The team planned for the calling thread (0: none, the full team).
thread_local int t_planned_team = 0;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); }

using SetBlasThreads = void (*)(int);

// Looked up at run time, so the program also links and runs without OpenBLAS; null then.
SetBlasThreads openblas_setter() {
  return reinterpret_cast<SetBlasThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
}

}  // namespace

bool set_blas_threads(int threads) {
  auto* set = openblas_setter();
  if (set != nullptr) set(threads);
  return set != nullptr;
}

int thread_setting(const char* text, int processors) {
  if (text != nullptr) {
    int n = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, n);
    // The whole text must be the number: "8" gives 8, while "8x", " 8", "0" and "2000" fall back
    // to `processors`.
    if (ec == std::errc() && ptr == end && n >= 1 && n <= 1024) return n;
  }
  return processors;
}

int blas_threads() {
  using GetParallel = int (*)();
  auto* parallel = reinterpret_cast<GetParallel>(::dlsym(RTLD_DEFAULT, "openblas_get_parallel"));
  constexpr int kOpenMp = 2;
  return parallel != nullptr && parallel() == kOpenMp ? compute_threads() : 1;
}

bool threads_fixed_by_setting() {
  static const bool fixed = [] {
    const char* text = std::getenv("VELMORA_THREADS");
    // 0 is passed as the fallback because no accepted setting can be 0, so a 0 here means the text
    // was rejected.
    return text != nullptr && thread_setting(text, 0) != 0;
  }();
  return fixed;
}

int compute_threads() {
  static const int threads = thread_setting(std::getenv("VELMORA_THREADS"), processors());
  return threads;
}

void release_free_memory() { common::release_free_memory(); }

void use_compute_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_blas_threads(blas_threads());
    at::set_num_threads(compute_threads());
  });
  // Outside the once block because OpenMP keeps the team size per calling thread and the plan
  // changes between chunks.
  if (omp_get_max_threads() != team_threads()) omp_set_num_threads(team_threads());
}

int team_threads() { return t_planned_team > 0 ? std::min(t_planned_team, compute_threads()) : compute_threads(); }

ProcessorTimes sample_processor_times() {
  ProcessorTimes out;
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  cpu_set_t mine;
  CPU_ZERO(&mine);
  const bool have_mask = ::sched_getaffinity(0, sizeof(mine), &mine) == 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream stat("/proc/stat");
  for (std::string line; std::getline(stat, line);) {
    // "cpuN user nice system idle iowait irq softirq steal ...": the lines of
    // single processors only.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] == ' ') continue;
    std::istringstream in(line.substr(3));
    int cpu = -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (!(in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal)) continue;
    // The range test comes before CPU_ISSET, which must not index outside the set. Without a mask
    // every listed processor counts.
    if (have_mask && (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mine))) continue;
    out.busy += static_cast<double>(user + nice + system + irq + softirq + steal) / tick;
    ++out.processors;
  }
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) out.own = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    double one = 0, five = 0, fifteen = 0;
    int running = 0, total = 0;
    if (std::fscanf(f, "%lf %lf %lf %d/%d", &one, &five, &fifteen, &running, &total) == 5) out.running = running;
    std::fclose(f);
  }
  if (out.processors == 0) out.processors = processors();
  return out;
}

int idle_team(const ProcessorTimes& first, const ProcessorTimes& second, int limit) {
  limit = std::max(1, limit);
  double others = 0;
  const double wall = second.wall - first.wall;
  // Counters advance in whole ticks, so a very short interval says little and the runnable count
  // is used instead. Over 2 s with busy up 10 and own up 4, others is 3, which leaves 5 of 8
  // processors.
  if (first.wall > 0 && wall > 0.05) {
    others = std::max(0.0, (second.busy - first.busy) - (second.own - first.own)) / wall;
  } else if (second.running > 0) {
    others = second.running - 1;  // the calling thread itself runs
  }
  const long idle = second.processors - std::lround(others);
  // std::clamp needs its lower bound not above its upper one, hence the limit raised to at least 1
  // above.
  return static_cast<int>(std::clamp<long>(idle, 1, limit));
}

TeamPlanner::TeamPlanner() = default;

// Has to run on the thread that called next_chunk(), since both the plan and the OpenMP setting
// belong to that thread.
TeamPlanner::~TeamPlanner() {
  t_planned_team = 0;
  if (omp_get_max_threads() != compute_threads()) omp_set_num_threads(compute_threads());
}

void TeamPlanner::next_chunk() {
  if (threads_fixed_by_setting()) return;
  const ProcessorTimes now = sample_processor_times();
  // The first call passes an empty sample, whose wall of 0 makes idle_team() use the runnable
  // threads.
  t_planned_team = idle_team(first_ ? ProcessorTimes{} : last_, now, compute_threads());
  last_ = now;
  first_ = false;
}

}  // namespace ovri::quib::music::tessel::engine::cpu
