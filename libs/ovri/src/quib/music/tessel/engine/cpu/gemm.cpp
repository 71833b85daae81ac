#include "quib/music/tessel/engine/cpu/gemm.h"

#include <oneapi/dnnl/dnnl.h>

#include <stdexcept>
#include <string>

namespace ovri::quib::music::tessel::engine::cpu {

void gemm(std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t lda, const float* b,
          std::int64_t ldb, bool b_is_out_by_in, float beta, float* c, std::int64_t ldc) {
  if (m == 0 || n == 0) return;
  const dnnl_status_t status =
      dnnl_sgemm('N', b_is_out_by_in ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  if (status != dnnl_success) {
    throw std::runtime_error("matrix product refused (" + std::to_string(m) + "x" + std::to_string(n) + "x" +
                             std::to_string(k) + ")");
  }
}

}  // namespace ovri::quib::music::tessel::engine::cpu
