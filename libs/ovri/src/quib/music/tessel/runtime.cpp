#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <mutex>
#include <thread>

#include "quib/music/tessel/weight_map_impl.h"

namespace ovri::quib::music::tessel {

void throw_if_cancelled(const CancelFlag& cancel) {
  if (cancel && cancel->load()) throw Cancelled{};
}

std::string error_text(const std::exception& e) {
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) return c10_error->what_without_backtrace();
  return e.what();
}

void configure_runtime(int threads) {
  static std::once_flag once;
  std::call_once(once, [threads] {
    int n = threads;
    if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    at::set_num_threads(n);
  });
}

}  // namespace ovri::quib::music::tessel
