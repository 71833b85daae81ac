#include "quib/music/tessel/engine/cpu/threads.h"

#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <omp.h>
#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ovri::quib::music::tessel::engine::cpu {

namespace {

int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, omp_get_num_procs());
}

using SetBlasThreads = void (*)(int);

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

int compute_threads() {
  static const int threads = thread_setting(std::getenv("VELMORA_THREADS"), processors());
  return threads;
}

void use_compute_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_blas_threads(blas_threads());
    at::set_num_threads(compute_threads());
  });
  if (omp_get_max_threads() != compute_threads()) omp_set_num_threads(compute_threads());
}

}  // namespace ovri::quib::music::tessel::engine::cpu
