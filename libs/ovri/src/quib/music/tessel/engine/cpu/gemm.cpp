/*
 * Hands one row-major product to oneDNN's sgemm, narrowing the caller's OpenMP team to one thread
 * around small products and turning a failed status into an exception.
 */
#include "quib/music/tessel/engine/cpu/gemm.h"

#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

#include <stdexcept>
#include <string>

namespace ovri::quib::music::tessel::engine::cpu {

namespace {

// Products below this many multiply-adds run on the calling thread: waking
// the team costs more than it gains.
constexpr std::int64_t kMinParallelMacs = std::int64_t{1} << 20;

}  // namespace

void gemm(std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t lda, const float* b,
          std::int64_t ldb, bool b_is_out_by_in, float beta, float* c, std::int64_t ldc) {
  if (m == 0 || n == 0) return;
  const int team = omp_get_max_threads();
  // A 64x64x256 product is exactly 2^20 multiply-adds and keeps the team; 64x64x255 runs serially.
  // A team already at 1 needs no change.
  const bool serial = team > 1 && m * n * k < kMinParallelMacs;
  if (serial) omp_set_num_threads(1);
  const dnnl_status_t status =
      dnnl_sgemm('N', b_is_out_by_in ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  // Restored before the status check, so the throw below cannot leave the caller at one thread.
  if (serial) omp_set_num_threads(team);
  if (status != dnnl_success) {
    throw std::runtime_error("matrix product refused (" + std::to_string(m) + "x" + std::to_string(n) + "x" +
                             std::to_string(k) + ")");
  }
}

}  // namespace ovri::quib::music::tessel::engine::cpu
