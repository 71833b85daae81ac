#pragma once
// Single-precision matrix products, row-major, on oneDNN (which runs its AVX-512
// or AVX2 kernels as the processor allows). Inside a parallel_for task a
// product runs on the task's thread; elsewhere on the compute threads.

#include <cstdint>

namespace ovri::quib::music::tessel::engine::cpu {

// c[m x n] = alpha * a[m x k] * op(b) + beta * c, every matrix row-major with
// the given leading dimension (elements between row starts). With
// `b_is_out_by_in` b is stored [n x k] (a linear layer's weight: outputs x
// inputs) and used transposed; else it is [k x n]. With beta 0, c is only
// written.
void gemm(std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t lda, const float* b,
          std::int64_t ldb, bool b_is_out_by_in, float beta, float* c, std::int64_t ldc);

}  // namespace ovri::quib::music::tessel::engine::cpu
